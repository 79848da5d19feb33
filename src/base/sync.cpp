#include "base/race.hpp"
#include "base/sync.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/wait_any.hpp"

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

void AsyncMutex::release() { token_.try_send(boost::system::error_code{}); }

struct Notify::Entry {
    explicit Entry(std::shared_ptr<Wake> wake) : chan(std::move(wake)) {}
    explicit Entry(std::function<void()> call) : fn(std::move(call)) {}
    std::shared_ptr<Wake> chan;
    std::function<void()> fn;
    // A function is called once, by the signal or by `on_cancel`'s own look.
    std::atomic<bool> called{false};
    std::list<std::shared_ptr<Entry>>::iterator it;
    bool listed = true;
};

struct Notify::Core {
    std::mutex mutex;
    std::list<std::shared_ptr<Entry>> waiters;
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

Notify::Waiter Notify::subscribe() { return subscribe(std::make_shared<Wake>(channel_executor(), 1)); }

Notify::Waiter Notify::subscribe(std::shared_ptr<Wake> wake) { return listed(std::make_shared<Entry>(std::move(wake))); }

Notify::Waiter Notify::subscribe(std::function<void()> fn) { return listed(std::make_shared<Entry>(std::move(fn))); }

Notify::Waiter Notify::listed(std::shared_ptr<Entry> entry) {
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
    for (auto& e : woken) {
        if (!e->fn) {
            e->chan->try_send(boost::system::error_code{});
        } else if (!e->called.exchange(true)) {
            e->fn();
        }
    }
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

Notify::Waiter CancelToken::subscribe(std::shared_ptr<Notify::Wake> wake) const {
    return state_->notify.subscribe(std::move(wake));
}

asio::awaitable<void> CancelToken::wait() const {
    auto waiter = subscribe();
    if (is_cancelled()) co_return;
    co_await waiter.wait();
}

Notify::Waiter CancelToken::on_cancel(std::function<void()> fn) const {
    auto hook = state_->notify.subscribe(std::move(fn));
    // A cancel that came before the subscription woke nobody.
    if (is_cancelled() && !hook.entry_->called.exchange(true)) hook.entry_->fn();
    return hook;
}

asio::awaitable<bool> unless_cancelled(const CancelToken& token, asio::awaitable<void> op) {
    if (token.is_cancelled()) co_return false;
    const auto ex = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = race_ops::detail::is_strand(ex) ? ex : asio::make_strand(ex);
    // Every emit is queued on the strand, holding the signal it fires.
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto emit = [strand, signal](asio::cancellation_type type) {
        asio::post(strand, [signal, type] { signal->emit(type); });
    };
    auto outer = (co_await asio::this_coro::cancellation_state).slot();
    if (outer.is_connected()) outer.assign(emit);
    auto guarded = [](CancelToken token, std::function<void()> stop, asio::awaitable<void> op) -> asio::awaitable<void> {
        // Hooked on the strand, once the slot below is bound.
        auto hook = token.on_cancel(std::move(stop));
        co_await std::move(op);
    };
    std::exception_ptr failure;
    try {
        co_await asio::co_spawn(strand, guarded(token, [emit] { emit(asio::cancellation_type::terminal); }, std::move(op)),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    if (outer.is_connected()) outer.clear();
    if (token.is_cancelled()) co_return false;
    if (failure) std::rethrow_exception(failure);
    co_return true;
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
                if (!ec) wake->try_send(boost::system::error_code{});
            });
        }
        auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        // Only a cancel of this very task fails the receive.
        if (ec) throw boost::system::system_error(ec);
    }
}

}  // namespace velmora
