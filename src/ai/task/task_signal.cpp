/*
 * Implements the kept wake-up and the linked cancel token. Both subscribe to their signals before
 * they read the state, so a change that falls between the check and the wait still wakes them.
 */
#include "ai/task/task_signal.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;

void Permit::notify() {
    // The flag is set before the signal, so a woken waiter finds the permit.
    stored_.store(true);
    signal_.notify_all();
}

asio::awaitable<void> Permit::wait() {
    // Loops because one notify wakes several waiters but stores one permit: the first takes it,
    // the others wait again.
    for (;;) {
        auto waiter = signal_.subscribe();
        if (take()) co_return;
        co_await waiter.wait();
    }
}

asio::awaitable<bool> Permit::wait_for(std::chrono::steady_clock::duration limit) {
    const std::vector<CancelToken> none;
    co_return co_await wait_until(none, std::chrono::steady_clock::now() + limit);
}

asio::awaitable<bool> Permit::wait_until(const std::vector<CancelToken>& stop,
                                         std::chrono::steady_clock::time_point deadline) {
    // The condition consumes the permit when it holds, so a true result means it has been taken.
    co_return co_await velmora::wait_until(signal_, [this] { return take(); }, stop, deadline);
}

namespace {

asio::awaitable<void> follow(CancelToken parent, CancelToken child, CancelToken until) {
    auto from_parent = parent.subscribe();
    auto from_child = child.subscribe();
    auto ended = until.subscribe();
    if (!parent.is_cancelled() && !child.is_cancelled() && !until.is_cancelled()) {
        co_await (from_parent.wait() || from_child.wait() || ended.wait());
    }
    // Any of the three can end the wait, so the state is read again; if `until` was cancelled as
    // well, the child is left alone.
    if (parent.is_cancelled() && !until.is_cancelled()) child.cancel();
}

}  // namespace

CancelToken child_token(const CancelToken& parent, const CancelToken& until) {
    CancelToken child;
    if (parent.is_cancelled()) {
        child.cancel();
        return child;
    }
    // On a strand, like every race of waits that end on other threads.
    asio::co_spawn(asio::make_strand(runtime::io()), follow(parent, child, until), asio::detached);
    return child;
}

}  // namespace velmora
