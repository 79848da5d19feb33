#include "collect/service/service_log_throttle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/time_util.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {
struct ThrottleEntry {
    std::string message;
    std::int64_t last_ms = 0;
    std::int64_t interval_ms = 0;
};
constexpr std::size_t kShards = 16;
}  // namespace

struct LogThrottleService::State {
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, ThrottleEntry> entries;
    };
    Shard shards[kShards];
    Shard& shard(const std::string& key) { return shards[std::hash<std::string>{}(key) % kShards]; }
};

LogThrottleService::LogThrottleService() : state_(std::make_shared<State>()) {}

bool LogThrottleService::allow_every(std::string key, std::string_view message,
                                     std::chrono::nanoseconds interval) const {
    const auto now = time_util::now_millis();
    const auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    auto& shard = state_->shard(key);
    std::lock_guard lock(shard.mutex);
    auto [it, fresh] = shard.entries.try_emplace(std::move(key));
    auto& e = it->second;
    if (fresh) e.interval_ms = interval_ms;
    bool allowed = fresh || e.message != message || now - e.last_ms >= e.interval_ms;
    if (!allowed) return false;
    e.message.assign(message);
    e.last_ms = now;
    e.interval_ms = interval_ms;
    return true;
}

void LogThrottleService::sweep() const {
    const auto now = time_util::now_millis();
    for (auto& shard : state_->shards) {
        std::lock_guard lock(shard.mutex);
        std::erase_if(shard.entries, [&](const auto& kv) { return now - kv.second.last_ms >= kv.second.interval_ms; });
    }
}

std::size_t LogThrottleService::size() const {
    std::size_t n = 0;
    for (auto& shard : state_->shards) {
        std::lock_guard lock(shard.mutex);
        n += shard.entries.size();
    }
    return n;
}

asio::awaitable<void> LogThrottleService::start() {
    TaskGroup::global().spawn([](LogThrottleService self) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            self.sweep();
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }(*this));
    co_return;
}

asio::awaitable<void> LogThrottleService::on_exit() {
    for (auto& shard : state_->shards) {
        std::lock_guard lock(shard.mutex);
        shard.entries.clear();
    }
    co_return;
}

VELMORA_COMPONENT(LogThrottleService, 200, [](AppRegistry&) { return std::make_shared<LogThrottleService>(); });

}  // namespace velmora
