#include "collect/collector/pool/ssh_anchor_pool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/id_factory.hpp"
#include "collect/collector/pool/pool_settings.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service/service_config.hpp"
#include "collect/collector/pool/pool_settings.hpp"
#include "remote/ssh/client_ssh_shell.hpp"

namespace asio = boost::asio;

namespace velmora {

SshAnchorPool::SshAnchorPool(std::shared_ptr<ConfigService> config, std::shared_ptr<ClientSessionFactory> factory)
    : config_(std::move(config)), clients_(std::make_shared<Clients>()), factory_(std::move(factory)) {}

std::optional<std::string> SshAnchorPool::client_key(const SshContext& context) {
    auto host = context.device.read()->host;
    if (host.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
    auto key = ssh_session_key_from_config(host, context.config.get());
    if (!key) return std::nullopt;
    auto text = fmt::format("{}@{}:{}", key->username, host, key->port);
    if (key->jump_device_id && key->jump_device_id->find_first_not_of(" \t") != std::string::npos) {
        text += " via " + *key->jump_device_id;
    }
    return text;
}

asio::awaitable<void> SshAnchorPool::touch(std::string key, std::shared_ptr<SshContext> context) const {
    if (clients_->touch(key)) co_return;
    auto shell = std::make_shared<ClientSshShell>(factory_);
    std::optional<std::string> failure;
    try {
        co_await shell->open(id_factory::uuid(), std::move(context), 1);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        spdlog::debug("[ssh] client {} open failed: {}", key, *failure);
        co_return;
    }
    auto stored = clients_->insert_if_absent(key, shell);
    if (!stored.inserted) {
        // Another run stored an anchor meanwhile: this one would only keep a
        // channel open that nobody can reach.
        try {
            co_await shell->close();
        } catch (const std::exception&) {
        }
        co_return;
    }
    spdlog::debug("[ssh] client {} created, size={}", key, stored.size);
    co_await evict_overflow();
}

asio::awaitable<void> SshAnchorPool::evict_overflow() const {
    auto limit = co_await pool_max_size(*config_);
    for (auto& key : clients_->overflow(limit)) co_await close_client(key, "overflow");
}

asio::awaitable<void> SshAnchorPool::close_client(std::string key, std::string reason) const {
    auto [shell, left] = clients_->remove(key);
    if (!shell) co_return;
    try {
        co_await shell->close();
    } catch (const std::exception&) {
    }
    spdlog::debug("[ssh] client {} closed({}), size={}", key, reason, left);
}

asio::awaitable<void> SshAnchorPool::sweep_expired() const {
    if (clients_->empty()) co_return;
    auto idle = co_await pool_idle_limit(*config_);
    for (auto& key : clients_->expired(idle)) co_await close_client(key, "idle");
}

asio::awaitable<void> SshAnchorPool::start() {
    TaskGroup::global().spawn([](SshAnchorPool self) -> asio::awaitable<void> {
        // "ssh-anchor-sweep": one pass a second, the first at once.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(std::chrono::seconds(1));
            try {
                co_await self.sweep_expired();
            } catch (const std::exception& e) {
                spdlog::debug("[ssh] anchor sweep failed: {}", e.what());
            }
            co_await timer.async_wait(asio::use_awaitable);
        }
    }(*this));
    co_return;
}

asio::awaitable<void> SshAnchorPool::on_exit() {
    for (auto& key : clients_->keys()) co_await close_client(key, "exit");
}

VELMORA_COMPONENT(SshAnchorPool, 200, [](AppRegistry& app) {
    return std::make_shared<SshAnchorPool>(app.require<ConfigService>(), app.require<ClientSessionFactory>());
});

}  // namespace velmora
