#include "collect/collector/pool/telnet_anchor_pool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "collect/collector/pool/pool_settings.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "platform/service/service_config.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"

namespace asio = boost::asio;

namespace velmora {

using telnet::TelnetSessionGate;

TelnetAnchorPool::TelnetAnchorPool(std::shared_ptr<ConfigService> config)
    : config_(std::move(config)), clients_(std::make_shared<Clients>()) {}

TelnetAnchorPool::Key TelnetAnchorPool::client_key(const TelnetTarget& target) {
    auto host = target.device.read()->host;
    if (host.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        throw Error("device Telnet host address is empty");
    }
    auto base = entity::get_base(*target.config.read());
    auto gate = TelnetSessionGate::key(host, base.port);
    // The login user is part of the key: one device's command never runs in
    // the login of another device that shares its host and port.
    return {fmt::format("{}@{}", base.username.value_or(""), gate), gate};
}

asio::awaitable<std::optional<std::string>> TelnetAnchorPool::exec(const TelnetTarget& target, std::string command,
                                                                   std::chrono::steady_clock::duration timeout,
                                                                   bool manual) const {
    auto key = client_key(target);
    if (auto entry = clients_->hit(key.pool)) {
        std::optional<std::string> output;
        // Kept whole: the error goes on unchanged, NUL bytes in its text too.
        std::exception_ptr failure;
        try {
            output = co_await entry->shell->exec(std::move(command), timeout);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await close_client(key.pool, "exec failed", entry);
            std::rethrow_exception(failure);
        }
        clients_->touch(key.pool);
        co_return output;
    }
    auto shell = co_await open_client(target, key, manual);
    if (!shell) co_return std::nullopt;
    // A command failing on a login made by this run leaves it pooled.
    auto output = co_await shell->exec(std::move(command), timeout);
    clients_->touch(key.pool);
    co_return output;
}

asio::awaitable<std::shared_ptr<ClientTelnetShell>> TelnetAnchorPool::open_client(const TelnetTarget& target,
                                                                                  const Key& key, bool manual) const {
    const std::string host = target.device.read()->host;
    entity::ConfigTermBase base;
    std::int16_t max_sessions = 0;
    {
        auto config = target.config.read();
        base = entity::get_base(*config);
        max_sessions = config->max_sessions;
    }
    const std::size_t limit = max_sessions > 0 ? static_cast<std::size_t>(max_sessions) : 5;
    std::optional<telnet::TelnetPermit> permit;
    if (manual) {
        permit.emplace(co_await TelnetSessionGate::global().acquire(host, base.port, limit, kGateWait));
    } else {
        permit = TelnetSessionGate::global().try_acquire(host, base.port, limit);
        if (!permit) co_return nullptr;
    }
    auto shell = std::make_shared<ClientTelnetShell>(id_factory::uuid());
    // A failed login drops the permit: the slot is free again.
    co_await shell->open_with_permit(target, std::move(*permit));
    auto stored = clients_->insert_if_absent(key.pool, std::make_shared<TelnetPoolClient>(TelnetPoolClient{shell, key.gate}));
    if (!stored.inserted) {
        // Another run logged in meanwhile: use its shell, free this slot.
        co_await shell->close();
        co_return stored.client->shell;
    }
    spdlog::debug("[telnet] client {} created, size={}", key.pool, stored.size);
    co_await evict_overflow();
    co_return shell;
}

asio::awaitable<void> TelnetAnchorPool::evict_overflow() const {
    auto limit = co_await pool_max_size(*config_);
    for (auto& key : clients_->overflow(limit)) co_await close_client(key, "overflow");
}

asio::awaitable<void> TelnetAnchorPool::close_client(std::string key, std::string reason,
                                                     std::shared_ptr<TelnetPoolClient> expected) const {
    auto [entry, left] = clients_->remove(key, expected);
    if (!entry) co_return;
    co_await entry->shell->close();
    spdlog::debug("[telnet] client {} closed({}), size={}", key, reason, left);
}

asio::awaitable<void> TelnetAnchorPool::sweep() const {
    if (clients_->empty()) co_return;
    auto& gate = TelnetSessionGate::global();
    auto waited = clients_->keys_where(
        [&gate](const std::string&, const TelnetPoolClient& c) { return gate.has_waiters(c.gate_key); });
    for (auto& key : waited) co_await close_client(key, "gate waiter");
    auto idle = co_await pool_idle_limit(*config_);
    for (auto& key : clients_->expired(idle)) co_await close_client(key, "idle");
}

asio::awaitable<void> TelnetAnchorPool::start() {
    TaskGroup::global().spawn([](TelnetAnchorPool self) -> asio::awaitable<void> {
        // "telnet-anchor-sweep": one pass a second, the first at once.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(std::chrono::seconds(1));
            try {
                co_await self.sweep();
            } catch (const std::exception& e) {
                spdlog::debug("[telnet] anchor sweep failed: {}", e.what());
            }
            co_await timer.async_wait(asio::use_awaitable);
        }
    }(*this));
    co_return;
}

asio::awaitable<void> TelnetAnchorPool::on_exit() {
    for (auto& key : clients_->keys()) co_await close_client(key, "exit");
}

VELMORA_COMPONENT(TelnetAnchorPool, 200,
                  [](AppRegistry& app) { return std::make_shared<TelnetAnchorPool>(app.require<ConfigService>()); });

}  // namespace velmora
