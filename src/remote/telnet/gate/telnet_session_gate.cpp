#include "remote/telnet/gate/telnet_session_gate.hpp"

#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;

namespace velmora::telnet {

namespace {
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

// The waiters are a queue under the entry's mutex: a release hands its wake
// to the oldest waiter. Takes and queueing happen under the same mutex, so a
// release can never fall between a failed take and the wait.
struct GateEntry {
    std::mutex mutex;
    std::size_t active = 0;
    std::atomic<std::size_t> waiters{0};
    std::deque<std::shared_ptr<Wake>> queue;

    void wake_one_locked() {
        while (!queue.empty()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            if (w->try_send(boost::system::error_code{})) return;
        }
    }
};

TelnetPermit::TelnetPermit(std::string key, std::shared_ptr<GateEntry> entry)
    : key_(std::move(key)), entry_(std::move(entry)) {}

TelnetPermit& TelnetPermit::operator=(TelnetPermit&& o) noexcept {
    if (this != &o) {
        release();
        key_ = std::move(o.key_);
        entry_ = std::move(o.entry_);
    }
    return *this;
}

TelnetPermit::~TelnetPermit() { release(); }

void TelnetPermit::release() {
    auto entry = std::move(entry_);
    if (!entry) return;
    {
        std::lock_guard g(entry->mutex);
        if (entry->active > 0) --entry->active;
        entry->wake_one_locked();
    }
    spdlog::debug("[telnet] {} released", key_);
}

TelnetSessionGate& TelnetSessionGate::global() {
    static TelnetSessionGate gate;
    return gate;
}

std::string TelnetSessionGate::key(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

std::shared_ptr<GateEntry> TelnetSessionGate::entry(const std::string& key) {
    std::lock_guard g(mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<GateEntry>();
    return slot;
}

std::optional<TelnetPermit> TelnetSessionGate::take(const std::string& key, const std::shared_ptr<GateEntry>& entry,
                                                    std::size_t limit) {
    const std::size_t effective = limit == 0 ? 1 : limit;
    std::size_t now = 0;
    {
        std::lock_guard g(entry->mutex);
        if (entry->active >= effective) return std::nullopt;
        now = ++entry->active;
    }
    spdlog::debug("[telnet] {} acquired {}/{}", key, now, effective);
    return TelnetPermit(key, entry);
}

std::optional<TelnetPermit> TelnetSessionGate::try_acquire(std::string_view host, std::uint16_t port,
                                                           std::size_t limit) {
    auto k = key(host, port);
    return take(k, entry(k), limit);
}

asio::awaitable<TelnetPermit> TelnetSessionGate::acquire(std::string host, std::uint16_t port, std::size_t limit,
                                                         std::chrono::steady_clock::duration longest_wait,
                                                         OnQueued on_queued) {
    using namespace velmora::race_ops;
    const auto k = key(host, port);
    auto e = entry(k);
    const auto deadline = std::chrono::steady_clock::now() + longest_wait;
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(ex, 1);

    // Leaves the queue on every way out (permit, time-out, abandoned wait).
    // A waiter that leaves without a slot may have swallowed a wake (its
    // wait raced the timer or a cancellation): it wakes the next waiter, who
    // checks again, so a freed slot never goes unclaimed while someone waits.
    e->waiters.fetch_add(1);
    struct Leave {
        GateEntry& entry;
        std::shared_ptr<Wake>& wake;
        bool got = false;
        ~Leave() {
            std::lock_guard g(entry.mutex);
            std::erase(entry.queue, wake);
            if (!got) entry.wake_one_locked();
            entry.waiters.fetch_sub(1);
        }
    } leave{*e, wake};

    const std::size_t effective = limit == 0 ? 1 : limit;
    asio::steady_timer timer(ex);
    for (;;) {
        std::size_t place = 0;
        {
            std::unique_lock g(e->mutex);
            if (e->active < effective) {
                const auto now = ++e->active;
                leave.got = true;
                g.unlock();
                spdlog::debug("[telnet] {} acquired {}/{}", k, now, effective);
                co_return TelnetPermit(k, e);
            }
            auto at = std::find(e->queue.begin(), e->queue.end(), wake);
            if (at == e->queue.end()) at = e->queue.insert(e->queue.end(), wake);
            place = static_cast<std::size_t>(at - e->queue.begin()) + 1;
        }
        // A wake sent meanwhile stays in the channel.
        if (auto told = std::exchange(on_queued, nullptr)) co_await told(place);
        timer.expires_at(deadline);
        auto r = co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
            if (auto last = take(k, e, limit)) {
                leave.got = true;
                co_return std::move(*last);
            }
            throw Error(fmt::format(
                "telnet {} reached the concurrent connection limit {} (max_sessions), no slot acquired after waiting {}s", k, limit,
                std::chrono::duration_cast<std::chrono::seconds>(longest_wait).count()));
        }
    }
}

bool TelnetSessionGate::has_waiters(const std::string& key) {
    std::shared_ptr<GateEntry> e;
    {
        std::lock_guard g(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        e = it->second;
    }
    return e->waiters.load() > 0;
}

std::size_t TelnetSessionGate::active(const std::string& key) {
    std::shared_ptr<GateEntry> e;
    {
        std::lock_guard g(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return 0;
        e = it->second;
    }
    std::lock_guard g(e->mutex);
    return e->active;
}

}  // namespace velmora::telnet
