/*
 * Drives a ProgressWriter over an in-memory AsyncWriter and checks which progress records reach
 * its callback. A test calls make() to wrap a MemoryWriter, then run() to execute its writes on
 * the runtime and wait for the delivery tasks. Time comes from the fixture's now, which tests move
 * by hand, so real time does not decide when a record is due. The callback appends to reports
 * without a lock, so tests check it after run() has returned.
 */
#include "base/io/progress_writer.hpp"

#include <thread>

#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/task_hub.hpp"

namespace velmora {
namespace progress_writer_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts everything, yielding once per write as a socket would; fails on demand.
class MemoryWriter final : public AsyncWriter {
public:
    explicit MemoryWriter(std::vector<std::string>* log) : log_(log) {}
    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (fail) throw std::runtime_error("disk full");
        co_return bytes.size();
    }
    asio::awaitable<void> flush() override {
        log_->push_back("flush");
        co_return;
    }
    asio::awaitable<void> shutdown() override {
        log_->push_back("shutdown");
        co_return;
    }
    bool fail = false;

private:
    // Not owned: it points at the fixture's calls, which has to outlive this writer.
    std::vector<std::string>* log_;
};

class ProgressWriterTest : public ::testing::Test {
protected:
    // Runs the body on the runtime, then waits for the delivery tasks it
    // started in the process-wide group to end.
    void run(std::function<asio::awaitable<void>()> body) {
        runtime::start();
        asio::co_spawn(runtime::io(), std::move(body), asio::use_future).get();
        // Gives up after 1000 polls of 10 ms, about ten seconds. A task left in the group by
        // another test would count here too.
        for (int i = 0; i < 1000 && TaskGroup::global().task_count() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A failed ASSERT returns from run() alone; the calling test still goes on to its own
        // checks.
        ASSERT_EQ(TaskGroup::global().task_count(), 0u) << "delivery task still running";
    }

    std::unique_ptr<ProgressWriter> make(std::uint64_t start = 0, std::optional<std::uint64_t> total = 4 << 20) {
        auto inner = std::make_unique<MemoryWriter>(&calls);
        // Taken before the move empties inner. The ProgressWriter is the owner from then on, so
        // inner_ may be used only while that writer lives.
        inner_ = inner.get();
        return std::make_unique<ProgressWriter>(std::move(inner), "/remote/f.bin", total, start, callback,
                                                [this] { return now; });
    }

    std::vector<std::uint64_t> done_values() const {
        std::vector<std::uint64_t> out;
        for (const auto& r : reports) out.push_back(r.transfer_done);
        return out;
    }

    Clock::time_point now = Clock::now();
    std::vector<RespSftpTfProgress> reports;
    std::vector<std::string> calls;
    MemoryWriter* inner_ = nullptr;
    // A coroutine lambda reads its captures from the lambda object, not from its own frame, so
    // this object has to outlive a running delivery.
    ProgressCallback callback = std::make_shared<const std::function<asio::awaitable<void>(RespSftpTfProgress)>>(
        [this](RespSftpTfProgress r) -> asio::awaitable<void> {
            reports.push_back(std::move(r));
            co_return;
        });
};

const std::vector<std::uint8_t> k64(64 * 1024);

TEST_F(ProgressWriterTest, reports_every_256_kib_when_writing_fast) {
    auto w = make();
    run([&]() -> asio::awaitable<void> {
        // The clock stands still, so bytes alone decide: 16 writes of 64 KiB give 1 MiB, with a
        // record due after writes 4, 8, 12 and 16.
        for (int i = 0; i < 16; ++i) co_await w->write(k64);
    });
    EXPECT_EQ(done_values(), (std::vector<std::uint64_t>{256 << 10, 512 << 10, 768 << 10, 1 << 20}));
    EXPECT_EQ(reports[0].speed, 0u);  // no whole millisecond has passed
    EXPECT_EQ(reports[0].transfer_total, 4u << 20);
}

TEST_F(ProgressWriterTest, counts_from_the_start_offset) {
    auto w = make(1'000'000, std::nullopt);
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) co_await w->write(k64);
    });
    // The 256 KiB are counted from the offset. Counting absolute multiples would have given a
    // record at 1,065,536, after the first write.
    EXPECT_EQ(done_values(), (std::vector<std::uint64_t>{1'000'000 + (256 << 10)}));
    EXPECT_EQ(reports[0].transfer_total, 0u);
}

TEST_F(ProgressWriterTest, reports_a_small_write_after_half_a_second) {
    auto w = make();
    run([&]() -> asio::awaitable<void> {
        co_await w->write(std::vector<std::uint8_t>(10));  // 0 ms: not due
        now += 499ms;
        // An empty write adds no bytes but still checks the clock, so time alone can make the
        // earlier 10 bytes due.
        co_await w->write(std::vector<std::uint8_t>(0));   // 499 ms: not due
        now += 101ms;
        co_await w->write(std::vector<std::uint8_t>(0));   // 600 ms: due
    });
    RespSftpTfProgress expected;
    expected.file = "/remote/f.bin";
    expected.speed = 10 * 1000 / 600;
    expected.transfer_done = 10;
    expected.transfer_total = 4 << 20;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], expected);
    EXPECT_EQ(reports[0].speed, 16u);
}

TEST_F(ProgressWriterTest, slow_consumer_gets_only_the_latest_record_next) {
    std::atomic<bool> released{false};
    callback = std::make_shared<const std::function<asio::awaitable<void>(RespSftpTfProgress)>>(
        [&](RespSftpTfProgress r) -> asio::awaitable<void> {
            reports.push_back(std::move(r));
            // The first delivery lasts until the writes are done.
            asio::steady_timer tick(co_await asio::this_coro::executor);
            // Only the first delivery waits here: by the second, reports holds two entries and the
            // loop is skipped.
            while (reports.size() == 1 && !released) {
                tick.expires_after(1ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
        });
    auto w = make();
    run([&]() -> asio::awaitable<void> {
        for (int i = 1; i <= 10; ++i) {
            // 600 ms make every write due. While the record for 100 bytes is being delivered,
            // those for 200 to 900 are replaced in turn, which leaves 1000.
            now += 600ms;
            co_await w->write(std::vector<std::uint8_t>(100));
        }
        released = true;
    });
    EXPECT_EQ(done_values(), (std::vector<std::uint64_t>{100, 1000}));
}

TEST_F(ProgressWriterTest, failed_write_passes_through_uncounted) {
    auto w = make();
    run([&]() -> asio::awaitable<void> {
        inner_->fail = true;
        now += 600ms;
        EXPECT_THROW(co_await w->write(k64), std::runtime_error);
        inner_->fail = false;
        co_await w->write(std::vector<std::uint8_t>(1));
    });
    // One byte, not 65,537: the failed 64 KiB are not counted, and the failed write produced no
    // record although it was due.
    EXPECT_EQ(done_values(), (std::vector<std::uint64_t>{1}));
}

TEST_F(ProgressWriterTest, callback_errors_are_dropped_and_delivery_goes_on) {
    callback = std::make_shared<const std::function<asio::awaitable<void>(RespSftpTfProgress)>>(
        [&](RespSftpTfProgress r) -> asio::awaitable<void> {
            reports.push_back(std::move(r));
            // Thrown after the record is stored, so 256 KiB is still listed; the record at 512 KiB
            // shows that delivery outlived the error.
            if (reports.size() == 1) throw std::runtime_error("socket closed");
            co_return;
        });
    auto w = make();
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 8; ++i) co_await w->write(k64);
    });
    EXPECT_EQ(done_values(), (std::vector<std::uint64_t>{256 << 10, 512 << 10}));
}

TEST_F(ProgressWriterTest, pending_record_is_delivered_after_the_writer_is_gone) {
    auto w = make();
    run([&]() -> asio::awaitable<void> {
        now += 600ms;
        co_await w->write(std::vector<std::uint8_t>(5));
        co_await w->flush();
        co_await w->shutdown();
        // Destroys the writer before run() waits for deliveries, so a record still pending has to
        // reach the callback without it.
        w.reset();
    });
    EXPECT_EQ(done_values(), (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(calls, (std::vector<std::string>{"flush", "shutdown"}));
}

}  // namespace
}  // namespace velmora
