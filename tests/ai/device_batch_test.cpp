// The device batch runner: the cleaned id list, the bound and order of
// starts, one row per device in list order, and cancellation before and
// during a batch.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/tools/remote/device_batch.hpp"
#include "core/ai_tool_error.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace device_batch_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Turns the outcome into a string that can be compared directly. Exceptions of other types pass
// through and fail the test.
std::string normalize_error(const std::vector<std::string>& ids) {
    try {
        normalize_device_ids(ids);
    } catch (const AiToolError& e) {
        return e.text();
    }
    return "no error";
}

TEST(DeviceBatch, ids_are_trimmed_deduplicated_in_order_and_bounded) {
    // Trimming comes before the comparison, so " a ", "a" and "a " are one device, which keeps the
    // place of its first mention.
    EXPECT_EQ(normalize_device_ids({" a ", "a", "", "   ", "b", "a "}), (std::vector<std::string>{"a", "b"}));
    // Ids differ by case, and trimming also covers the ideographic space U+3000, not just ASCII
    // blanks.
    EXPECT_EQ(normalize_device_ids({"A", "a", "\u3000A\t"}), (std::vector<std::string>{"A", "a"}));
    std::vector<std::string> sixty;
    // Sixty entries but only fifty different ids, d0 to d9 coming twice. They pass, so the limit
    // applies after repeats are removed.
    for (int i = 0; i < 60; ++i) sixty.push_back("d" + std::to_string(i % 50));
    EXPECT_EQ(normalize_device_ids(sixty).size(), 50u);
    std::vector<std::string> many;
    for (int i = 0; i < 51; ++i) many.push_back("d" + std::to_string(i));
    EXPECT_EQ(normalize_error(many), "device_ids allows at most 50 devices, got 51");
    EXPECT_EQ(normalize_error({"", " ", "\n"}), "device_ids is empty");
    EXPECT_EQ(normalize_error({}), "device_ids is empty");
}

// Records the starts of an operation and how many run at once; device i
// takes delays[i] milliseconds.
struct Probe {
    // Guards the two vectors, since operations may start on different threads; the counters are
    // atomic and need no lock.
    std::mutex mutex;
    std::vector<std::string> started;
    // Shows that a start waited for a free place. With a bound of 4, device 6 can start only after
    // 6 - 4 + 1 = 3 others have finished.
    std::vector<int> finished_at_start;  // how many had finished when each started
    std::atomic<int> finished{0};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    // Has to be filled before the batch runs: its size sets that of finished_at_start, and the
    // number in a device id is the index into both.
    std::vector<int> delays;

    // The operation captures this, so the Probe must outlive the batch that uses it.
    DeviceOperation operation() {
        return [this](std::string id) -> asio::awaitable<RespAiSshBatchItem> {
            {
                // The lock is confined to this block and released before the first co_await, so it
                // is never held while the coroutine is suspended.
                std::lock_guard g(mutex);
                started.push_back(id);
                finished_at_start.resize(delays.size());
                finished_at_start[std::stoi(id.substr(1))] = finished.load();
            }
            const int now = ++running;
            // Raises most to now unless it is already as high. If another thread changes most in
            // between, the exchange fails and reloads seen, and the loop compares again, so a
            // higher value is never overwritten by a lower one.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::milliseconds(delays[std::stoi(id.substr(1))]));
            co_await timer.async_wait(asio::use_awaitable);
            // Both counters change before the row is returned, so a device that takes over the
            // freed place already sees this one as finished and no longer running.
            --running;
            ++finished;
            RespAiSshBatchItem row;
            row.ok = true;
            row.device_id = id;
            row.output = "out " + id;
            co_return row;
        };
    }
};

// Ids run from d0 to d(n-1); Probe cuts off the "d" and uses the rest as an index.
std::vector<std::string> ids(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("d" + std::to_string(i));
    return out;
}

TEST(DeviceBatch, devices_start_in_list_order_within_the_bound_and_rows_keep_list_order) {
    // A limit of 0 behaves like 1, so the batch still makes progress.
    struct Case {
        std::size_t limit;
        int devices;
        int most;
    } cases[] = {{0, 4, 1}, {1, 3, 1}, {4, 10, 4}, {8, 20, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // A new probe for each case, so counts do not carry over. The delays fall from 300 ms for
        // d0 to 120 ms for d9 and start again at d10.
        Probe probe;
        // Later devices finish first: the rows still come in list order.
        for (int i = 0; i < c.devices; ++i) probe.delays.push_back(300 - 20 * (i % 10));
        auto rows = run_async(run_device_batch(ids(c.devices), c.limit, CancelToken{}, CancelToken{}, probe.operation()));
        ASSERT_EQ(rows.size(), std::size_t(c.devices));
        for (int i = 0; i < c.devices; ++i) {
            EXPECT_EQ(rows[i].device_id, "d" + std::to_string(i));
            EXPECT_EQ(rows[i].output, "out d" + std::to_string(i));
        }
        // Equality checks both sides: the bound is never exceeded, and it is reached, so the batch
        // really runs in parallel.
        EXPECT_EQ(probe.most.load(), c.most);
        // Device k beyond the bound starts only once k - bound + 1 have finished.
        for (int k = c.most; k < c.devices; ++k) EXPECT_GE(probe.finished_at_start[k], k - c.most + 1) << k;
        // Start order is compared only when one device runs at a time. With more, the order in
        // which operations reach the mutex need not be the order of their starts.
        if (c.most == 1) EXPECT_EQ(probe.started, ids(c.devices));
    }
}

TEST(DeviceBatch, a_token_fired_before_gives_cancelled_rows_and_never_runs_the_operation) {
    // Each token is tried alone, as either one must be enough to stop the batch.
    for (bool call_token : {true, false}) {
        SCOPED_TRACE(call_token);
        CancelToken call, run;
        (call_token ? call : run).cancel();
        std::atomic<int> calls{0};
        DeviceOperation op = [&](std::string id) -> asio::awaitable<RespAiSshBatchItem> {
            ++calls;
            co_return RespAiSshBatchItem{};
        };
        auto rows = run_async(run_device_batch(ids(3), 8, call, run, op));
        EXPECT_EQ(calls.load(), 0);
        for (int i = 0; i < 3; ++i) {
            // The operation never ran, so the row has the device id but a blank name and host.
            EXPECT_EQ(rows[i], cancelled_item("d" + std::to_string(i), "", ""));
            EXPECT_EQ(rows[i].error, "cancelled");
            EXPECT_FALSE(rows[i].exit_code);
        }
    }
}

TEST(DeviceBatch, a_cancel_mid_batch_keeps_finished_rows_and_cancels_the_rest) {
    CancelToken call, run;
    // Atomic because the canceller thread reads both counters while the batch changes them.
    std::atomic<int> finished{0};
    std::atomic<int> waiting{0};
    // d0 and d1 finish; the others wait for the cancel, as a command racing the tokens does.
    DeviceOperation op = [&](std::string id) -> asio::awaitable<RespAiSshBatchItem> {
        if (id == "d0" || id == "d1") {
            ++finished;
            RespAiSshBatchItem row;
            row.ok = true;
            row.device_id = id;
            co_return row;
        }
        // Counted before suspending: the wait ends only with the cancel, and the canceller needs
        // this count to decide when to cancel.
        ++waiting;
        co_await call.wait();
        // This row has a name and a host, unlike the one the runner makes for a device that never
        // started. The checks at the end tell the two kinds apart by that.
        co_return cancelled_item(id, "name " + id, "host " + id);
    };
    // Cancelling needs its own thread, as run_async blocks this one until the batch ends and the
    // batch cannot end before the cancel.
    std::thread canceller([&] {
        // Two finished and three waiting means that all three permits are taken, so d5 and d6
        // cannot have started when the cancel comes.
        eventually([&] { return finished.load() == 2 && waiting.load() == 3; }, 10s);
        call.cancel();
    });
    // Limit 3: d0 and d1 finish, d2..d4 run and wait, d5..d6 wait for a permit.
    auto rows = run_async(run_device_batch(ids(7), 3, call, run, op));
    // Joined before the first ASSERT, which would return from the test on failure; destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_TRUE(rows[0].ok);
    EXPECT_TRUE(rows[1].ok);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(rows[i], cancelled_item("d" + std::to_string(i), "name d" + std::to_string(i), "host d" + std::to_string(i)));
    // d5 and d6 were still waiting for a permit, so the runner itself filled in their rows.
    for (int i = 5; i < 7; ++i) EXPECT_EQ(rows[i], cancelled_item("d" + std::to_string(i), "", ""));
}

}  // namespace
}  // namespace velmora::test
