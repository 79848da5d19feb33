#include "remote/ssh/service_ssh_shell.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/race.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ssh/client_ssh_shell.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace velmora {

struct SshShellService::Entry {
    std::shared_ptr<ClientSshShell> shell;
    AsyncMutex lock;  // one command at a time; a close waits for it
    std::atomic<Clock::rep> last_used{Clock::now().time_since_epoch().count()};
    std::atomic<int> in_use{0};
    Notify wake;
    CancelToken stop;  // ends the idle watcher
};

struct SshShellService::State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Entry>> clients;

    std::shared_ptr<Entry> find(const std::string& id) const {
        std::lock_guard g(mutex);
        auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second;
    }
    // Removes `id` (only when it still maps to `only`, if given).
    std::shared_ptr<Entry> take(const std::string& id, const Entry* only = nullptr) {
        std::lock_guard g(mutex);
        auto it = clients.find(id);
        if (it == clients.end() || (only && it->second.get() != only)) return nullptr;
        auto e = std::move(it->second);
        clients.erase(it);
        return e;
    }
};

namespace {

constexpr const char* kLocalDeviceId = "000000";

}  // namespace

SshShellExecResult SshShellExecResult::from(SshExecResult&& raw) {
    SshShellExecResult out{raw.exit_code.value_or(0), {}};
    out.output = utf8_util::is_valid(raw.output) ? std::move(raw.output) : utf8_util::to_lossy(raw.output);
    return out;
}

SshShellService::SshShellService(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs,
                                 std::shared_ptr<ClientSessionFactory> factory)
    : devices_(std::move(devices)),
      configs_(std::move(configs)),
      factory_(std::move(factory)),
      state_(std::make_shared<State>()) {}

SshShellService::~SshShellService() {
    std::lock_guard g(state_->mutex);
    for (auto& [id, e] : state_->clients) e->stop.cancel();
}

std::chrono::seconds SshShellService::idle_timeout(std::int64_t stored) {
    return std::chrono::seconds(stored >= 1 && stored <= 1800 ? stored : 180);
}

std::size_t SshShellService::size() const {
    std::lock_guard g(state_->mutex);
    return state_->clients.size();
}

namespace {

asio::awaitable<std::optional<std::string>> shut(std::shared_ptr<SshShellService::Entry> entry) {
    entry->stop.cancel();
    auto guard = co_await entry->lock.lock();
    auto op = entry->shell->close();
    co_return co_await failure_of(std::move(op));
}

}  // namespace

asio::awaitable<void> SshShellService::open(std::string session_id, std::string device_id) {
    if (session_id.empty()) throw to_error(ResultCode::ShellIdEmpty);
    if (device_id.empty()) throw to_error(ResultCode::DeviceIdEmpty);
    if (device_id == kLocalDeviceId) throw to_error(ResultCode::LocalDeviceShell);
    if (state_->find(session_id)) co_return;

    // build_context
    auto device = co_await devices_->find_by_id(device_id);
    if (!device) throw to_error(ResultCode::DeviceNotFound);
    auto config = configs_->get_by_device_id(device->read()->id);
    if (!config) throw to_error(ResultCode::SshConfigMissing);
    auto idle = idle_timeout(config->read()->shell_idle_timeout_seconds);
    auto context = std::make_shared<SshContext>(SshContext{*config, WindowSize{}, *device});

    auto shell = std::make_shared<ClientSshShell>(factory_);
    co_await shell->open(session_id, context);

    auto entry = std::make_shared<Entry>();
    entry->shell = shell;
    std::shared_ptr<Entry> replaced;
    {
        std::lock_guard g(state_->mutex);
        auto& slot = state_->clients[session_id];
        replaced = std::exchange(slot, entry);
    }
    // An overlapping open of the same id: the shell it replaced is closed.
    if (replaced) {
        auto why = co_await shut(replaced);
        if (why) spdlog::warn("[ssh] ssh shell close failed for session_id {}: {}", session_id, *why);
    }

    // watch_idle: holds only shared handles.
    std::weak_ptr<State> weak_state = state_;
    auto watcher = [](std::weak_ptr<State> weak, std::string id, std::shared_ptr<Entry> e,
                      std::chrono::seconds limit) -> asio::awaitable<void> {
        using namespace velmora::race_ops;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            if (e->stop.is_cancelled()) co_return;
            auto woken = e->wake.subscribe();
            auto stopped = e->stop.subscribe();
            auto elapsed = Clock::now() - Clock::time_point(Clock::duration(e->last_used.load()));
            // An entry in use is never idle.
            if (e->in_use.load() == 0 && elapsed >= limit) break;
            auto remaining = e->in_use.load() ? limit : limit - std::chrono::duration_cast<Clock::duration>(elapsed);
            asio::steady_timer timer(ex, remaining);
            auto r = co_await (woken.wait() || stopped.wait() || timer.async_wait(asio::use_awaitable));
            if (r.index() == 1) co_return;
        }
        auto st = weak.lock();
        if (!st || !st->take(id, e.get())) co_return;
        auto why = co_await shut(e);
        if (why) spdlog::warn("[ssh] Ssh shell idle close failed for session_id {}: {}", id, *why);
    };
    asio::co_spawn(runtime::io(), watcher(weak_state, session_id, entry, idle), asio::detached);
}

asio::awaitable<SshShellExecResult> SshShellService::exec(std::string session_id, std::string command,
                                                          std::chrono::seconds timeout) {
    auto entry = state_->find(session_id);
    if (!entry) throw to_error(ResultCode::ShellNotOpen);
    ++entry->in_use;
    std::optional<SshExecResult> result;
    std::exception_ptr failure;
    {
        auto guard = co_await entry->lock.lock();
        try {
            if (entry->stop.is_cancelled()) throw Error("ssh shell not opened");
            result = co_await entry->shell->exec(std::move(command), timeout);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    --entry->in_use;
    if (failure) {
        co_await discard(session_id);
        std::rethrow_exception(failure);
    }
    entry->last_used.store(Clock::now().time_since_epoch().count());
    entry->wake.notify_all();
    co_return SshShellExecResult::from(std::move(*result));
}

asio::awaitable<void> SshShellService::discard(std::string session_id) {
    auto entry = state_->take(session_id);
    if (!entry) co_return;
    auto why = co_await shut(entry);
    if (why) spdlog::warn("[ssh] ssh shell close failed for session_id {}: {}", session_id, *why);
}

VELMORA_COMPONENT(SshShellService, 160, [](AppRegistry& app) {
    return std::make_shared<SshShellService>(app.require<DeviceService>(), app.require<ConfigSshService>(),
                                             app.require<ClientSessionFactory>());
});

}  // namespace velmora
