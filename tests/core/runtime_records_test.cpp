// Shared rows, cancellation, clipboard subscriptions and the host records.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "core/cancel_session.hpp"
#include "core/clipboard_subscription.hpp"
#include "core/entity/device.hpp"
#include "core/shared.hpp"
#include "core/system_info.hpp"

namespace velmora {

// One int is enough to tell in a callback which event it was handed: ClipboardEvent{1} turns up as
// "b1" in the subscription test.
struct ClipboardEvent {
    int n;
};

namespace runtime_records_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on a small pool (cancellation may come from another thread).
template <class T>
T run_on_pool(asio::awaitable<T> task) {
    asio::thread_pool pool(2);
    std::promise<T> done;
    // The generic pack takes the value argument whatever T is. A throw inside the task arrives as
    // the exception_ptr and goes into the promise, so f.get() throws it again on the test's own
    // thread.
    asio::co_spawn(pool, std::move(task), [&](std::exception_ptr e, auto... v) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(v)...);
    });
    // The promise keeps a result that was set before this call, so taking the future after the
    // spawn loses nothing.
    auto f = done.get_future();
    // Ten seconds is less than the 30 s operation of the cancellation test, so a lost cancellation
    // ends here. ADD_FAILURE does not leave the function and there is no T to return, hence the
    // abort.
    if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not end";
        std::abort();
    }
    return f.get();
}

// The timer uses the executor of the awaiting coroutine, so no context has to be passed in. Both
// parameters are taken by value because the frame has to keep them across the suspension.
asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

// Folds the ways a task can end into one string to compare. is_cancelled decides, not the message,
// so a plain Error("cancelled") would come out as "error: cancelled".
std::string outcome(asio::awaitable<int> task) {
    try {
        return std::to_string(run_on_pool(std::move(task)));
    } catch (const std::exception& e) {
        return is_cancelled(e) ? "cancelled" : std::string("error: ") + e.what();
    }
}

// The operation is passed as a function that makes the awaitable, so `started` shows whether it
// was even called.
TEST(AwaitWithCancel, an_already_cancelled_session_never_starts_the_operation) {
    auto session = CancelSession::create();
    session->cancel();
    session->cancel();  // again: still cancelled, no failure
    bool started = false;
    EXPECT_EQ(outcome(await_with_cancel(session->notify(), [&] {
                  started = true;
                  return value_after(0ms, 1);
              })),
              "cancelled");
    EXPECT_FALSE(started);
}

TEST(AwaitWithCancel, without_a_view_the_operation_decides) {
    EXPECT_EQ(outcome(await_with_cancel(std::nullopt, [] { return value_after(1ms, 7); })), "7");
    EXPECT_EQ(outcome(await_with_cancel(std::nullopt, []() -> asio::awaitable<int> {
                  throw Error("boom");
                  // The unreachable co_return makes this lambda a coroutine: the error is thrown
                  // when the operation is awaited, not when the lambda is called.
                  co_return 0;
              })),
              "error: boom");
    auto session = CancelSession::create();
    EXPECT_EQ(outcome(await_with_cancel(session->notify(), [] { return value_after(1ms, 8); })), "8");
}

TEST(AwaitWithCancel, cancellation_ends_the_wait_at_once) {
    auto session = CancelSession::create();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        session->cancel();
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(await_with_cancel(session->notify(), [] { return value_after(30s, 1); })), "cancelled");
    // The bound lies far above the 50 ms delay and far below the 30 s operation, so a slow machine
    // passes but waiting for the timer does not.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    canceller.join();
}

// The value 5 is ready, yet the session is already cancelled by then, so the value must be
// dropped.
TEST(AwaitWithCancel, cancellation_wins_a_tie) {
    auto session = CancelSession::create();
    // The operation finishes in the same step that cancels the session.
    EXPECT_EQ(outcome(await_with_cancel(session->notify(), [&]() -> asio::awaitable<int> {
                  session->cancel();
                  co_return 5;
              })),
              "cancelled");
}

// Context added either way keeps the mark, while the last two checks show that the same message
// alone does not carry it.
TEST(Cancelled, is_recognised_through_added_context) {
    Error e = cancelled();
    EXPECT_STREQ(e.what(), "cancelled");
    EXPECT_TRUE(is_cancelled(e));
    EXPECT_TRUE(is_cancelled(Error("upload", e)));
    EXPECT_TRUE(is_cancelled(e.context("transfer")));
    EXPECT_FALSE(is_cancelled(Error("cancelled")));
    EXPECT_FALSE(is_cancelled(std::runtime_error("cancelled")));
}

TEST(ClipboardSubscription, ending_one_removes_only_its_own_listener) {
    auto list = std::make_shared<ClipboardSubscribers>();
    std::vector<std::string> calls;
    // Held in an optional so that reset() can end this subscription while b's stays alive.
    auto a = std::make_optional(ClipboardSubscription::subscribe(list, [&](const ClipboardEvent& e) { calls.push_back("a" + std::to_string(e.n)); }));
    auto b = ClipboardSubscription::subscribe(list, [&](const ClipboardEvent& e) { calls.push_back("b" + std::to_string(e.n)); });
    EXPECT_NE(a->id(), b.id());
    a.reset();
    ASSERT_EQ(list->entries.size(), 1u);
    for (auto& entry : list->entries) (*entry.callback)(ClipboardEvent{1});
    EXPECT_EQ(calls, std::vector<std::string>{"b1"});
}

// An absent terminal is written as null, not left out, and the numeric uid 0 becomes the string
// key "0".
TEST(HostRecords, json_forms) {
    SystemInfo info{"cpu", "disk", "mem", std::nullopt, RespPlatformInfo{"linux", false, true, true, false}};
    EXPECT_EQ(json::to_text(info),
              R"({"cpuInfo":"cpu","diskInfo":"disk","memoryInfo":"mem","terminal":null,"platformInfo":)"
              R"({"os":"linux","mobile":false,"has_serial":true,"has_web_login":true,"has_local_shell":false}})");
    EXPECT_EQ(json::to_text(SshIdentityMaps{}), R"({"uidToName":{},"gidToName":{}})");
    SshIdentityMaps maps;
    maps.uid_to_name[0] = "root";
    EXPECT_EQ(json::to_text(maps), R"({"uidToName":{"0":"root"},"gidToName":{}})");
}

TEST(SharedRow, encodes_as_its_value_once_the_writer_is_done) {
    auto row = entity::device::new_local();
    row.updated_at = 1;
    Shared<entity::device::Model> shared(row);
    std::string text;
    // Declared outside the block because the join has to come after the writer is gone: joining
    // while the write lock is held would wait forever.
    std::thread reader;
    {
        auto writer = shared.write();
        reader = std::thread([&] { text = json::to_text(shared); });
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(text.empty()) << "the encoder waits for the write lock";
        writer->name = "changed";
    }
    reader.join();
    auto want = row;
    want.name = "changed";
    EXPECT_EQ(text, json::to_text(want));
}

}  // namespace
}  // namespace velmora
