// One session's queue: its jobs run in order, a job that throws as it is made
// fails alone, and its cancellation gives up the job that runs and every job
// that waits, but never the clean-up of the close that fired it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/error.hpp"
#include "platform/web/ws/session_queue.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace session_queue_test {

using boost::asio::awaitable;
using Turn = SessionQueue::Turn;

TEST(SessionQueue, a_cancel_gives_up_what_runs_and_waits_and_a_job_that_throws_as_it_is_made_wedges_nothing) {
    runtime::start();
    auto queue = std::make_shared<SessionQueue>();
    std::mutex mutex;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        std::lock_guard g(mutex);
        ran.push_back(std::move(what));
    };
    auto push = [&](SessionQueue::Job job, Turn turn) { EXPECT_EQ(queue->push(job, turn), SessionQueue::Pushed::taken); };
    auto started = std::make_shared<CancelToken>();
    // An open that waits until its cancellation fires.
    push([&, started](SessionQueue::Cancel cancel) -> awaitable<void> {
        CancelToken stop;
        auto bound = cancel->notify().on_cancel([stop] { stop.cancel(); });
        started->cancel();
        co_await stop.wait();
        note("open given up");
    }, Turn::renew);
    push([&](SessionQueue::Cancel) -> awaitable<void> {
        note("input");
        co_return;
    }, Turn::bound);
    push([](SessionQueue::Cancel) -> awaitable<void> { throw Error("made badly"); }, Turn::unbound);
    ASSERT_TRUE(eventually([&] { return started->is_cancelled(); }));
    // A close: what runs and the input behind it stop; its clean-up runs.
    queue->cancel();
    push([&](SessionQueue::Cancel) -> awaitable<void> {
        note("close");
        co_return;
    }, Turn::unbound);
    push([&](SessionQueue::Cancel cancel) -> awaitable<void> {
        note(cancel->is_cancelled() ? "reopen given up" : "reopen");
        co_return;
    }, Turn::renew);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(mutex);
        return ran.size() == 3;
    }));
    EXPECT_EQ(ran, (std::vector<std::string>{"open given up", "close", "reopen"}));
    EXPECT_TRUE(eventually([&] { return queue->retire_if_idle(); }));
}

}  // namespace session_queue_test
}  // namespace velmora::test
