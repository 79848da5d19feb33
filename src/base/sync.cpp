#include "base/sync.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/wait_any.hpp"
#include "core/channel_put.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace velmora {

namespace {
asio::any_io_executor channel_executor() { return runtime::io().get_executor(); }
}  // namespace

AsyncMutex::AsyncMutex() : token_(channel_executor(), 1) { token_.try_send(boost::system::error_code{}); }

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // A free token is taken at once; waiting receivers get a released token
    // handed to them directly, so this never overtakes one.
    if (!token_.try_receive([](boost::system::error_code) {})) co_await token_.async_receive(asio::use_awaitable);
    co_return Guard(this);
}

void AsyncMutex::release() { channel_put(token_, boost::system::error_code{}); }

struct Notify::Entry {
    explicit Entry(std::shared_ptr<Wake> wake) : chan(std::move(wake)) {}
    std::shared_ptr<Wake> chan;
    std::list<std::shared_ptr<Entry>>::iterator it;
    bool listed = true;
};

struct Notify::Core {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> waiters;
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::Waiter Notify::subscribe() { return subscribe(std::make_shared<Wake>(channel_executor(), 1)); }

Notify::Waiter Notify::subscribe(std::shared_ptr<Wake> wake) {
    auto entry = std::make_shared<Entry>(std::move(wake));
    std::lock_guard lock(core_->mutex);
    core_->waiters.push_front(entry);
    entry->it = core_->waiters.begin();
    return Waiter(core_, std::move(entry));
}

void Notify::notify_all() {
    std::list<std::shared_ptr<Entry>> woken;
    {
        std::lock_guard lock(core_->mutex);
        woken.swap(core_->waiters);
        for (auto& e : woken) e->listed = false;
    }
    for (auto& e : woken) channel_wake(*e->chan);
}

Notify::Waiter::~Waiter() {
    if (!entry_) return;
    std::lock_guard lock(core_->mutex);
    if (entry_->listed) {
        core_->waiters.erase(entry_->it);
        entry_->listed = false;
    }
}

asio::awaitable<void> Notify::Waiter::wait() {
    co_await entry_->chan->async_receive(asio::use_awaitable);
}

asio::awaitable<bool> Notify::Waiter::wait_for(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto woke = co_await (wait() || expiry(timer));
    if (woke.index() == 1 && !std::get<1>(woke)) throw_cancelled_race();
    co_return woke.index() == 0;
}

struct CancelToken::State {
    std::atomic<bool> cancelled{false};
    Notify notify;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

bool CancelToken::cancel() const {
    if (state_->cancelled.exchange(true)) return false;
    state_->notify.notify_all();
    return true;
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(); }

Notify::Waiter CancelToken::subscribe() const { return state_->notify.subscribe(); }

Notify::Waiter CancelToken::subscribe(std::shared_ptr<Notify::Wake> wake) const {
    return state_->notify.subscribe(std::move(wake));
}

asio::awaitable<void> CancelToken::wait() const {
    auto waiter = subscribe();
    if (is_cancelled()) co_return;
    co_await waiter.wait();
}

asio::awaitable<bool> wait_until(Notify& signal, const std::function<bool()>& ready,
                                 const std::vector<CancelToken>& stop, std::chrono::steady_clock::time_point deadline) {
    const std::vector<Notify*> signals(1, &signal);
    co_return co_await wait_until(signals, ready, stop, deadline);
}

asio::awaitable<bool> wait_until(const std::vector<Notify*>& signals, const std::function<bool()>& ready,
                                 const std::vector<CancelToken>& stop, std::chrono::steady_clock::time_point deadline) {
    auto wake = std::make_shared<Notify::Wake>(channel_executor(), 1);
    // A cancel is for good: one subscription each serves every round.
    std::vector<Notify::Waiter> stops;
    stops.reserve(stop.size());
    for (const auto& token : stop) stops.push_back(token.subscribe(wake));
    std::optional<asio::steady_timer> timer;
    std::vector<Notify::Waiter> waiters;
    waiters.reserve(signals.size());
    for (;;) {
        waiters.clear();
        for (auto* signal : signals) waiters.push_back(signal->subscribe(wake));
        if (ready()) co_return true;
        for (const auto& token : stop) {
            if (token.is_cancelled()) co_return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        if (!timer && deadline != std::chrono::steady_clock::time_point::max()) {
            // Armed only once the wait is real; it holds the channel, not this frame.
            timer.emplace(co_await asio::this_coro::executor, deadline);
            timer->async_wait([wake](boost::system::error_code ec) {
                if (!ec) channel_wake(*wake);
            });
        }
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        // Only a cancel of this very task fails the receive.
        if (ec) throw boost::system::system_error(ec);
    }
}

}  // namespace velmora
