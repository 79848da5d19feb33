#include "base/sync.hpp"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

void AsyncMutex::release() { token_.try_send(boost::system::error_code{}); }

struct Notify::Entry {
    explicit Entry(asio::any_io_executor ex) : chan(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> chan;
    std::list<std::shared_ptr<Entry>>::iterator it;
    bool listed = true;
};

struct Notify::Core {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> waiters;
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::Waiter Notify::subscribe() {
    auto entry = std::make_shared<Entry>(channel_executor());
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
    for (auto& e : woken) e->chan.try_send(boost::system::error_code{});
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
    co_await entry_->chan.async_receive(asio::use_awaitable);
}

asio::awaitable<bool> Notify::Waiter::wait_for(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto woke = co_await (wait() || timer.async_wait(asio::use_awaitable));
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

asio::awaitable<void> CancelToken::wait() const {
    auto waiter = subscribe();
    if (is_cancelled()) co_return;
    co_await waiter.wait();
}

}  // namespace velmora
