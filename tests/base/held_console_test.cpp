// The console sink: a serving thread's lines go out when it runs out of ready
// handlers, whole and in order; other threads' lines go out at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <spdlog/logger.h>

#include "base/runtime.hpp"
#include "base/system/held_console.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace held_console_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A logger whose console is the write end of a pipe the test reads without waiting.
struct Console {
    int fds[2] = {-1, -1};
    std::shared_ptr<spdlog::logger> logger;
    std::string seen;

    Console() {
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        logger = std::make_shared<spdlog::logger>("t", held_console::make_sink(fds[1]));
        logger->set_pattern("%v");
    }
    ~Console() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    // All written so far.
    const std::string& text() {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
        return seen;
    }
};

TEST(HeldConsole, a_holding_thread_writes_its_lines_when_it_releases_them_others_at_once) {
    Console c;
    c.logger->info("unheld");
    EXPECT_EQ(c.text(), "unheld\n");

    std::promise<void> logged, released;
    std::promise<void> go_release, go_end;
    std::thread holder([&] {
        held_console::Holding holding;
        c.logger->info("one");
        c.logger->warn("two");
        logged.set_value();
        go_release.get_future().wait();
        held_console::release_here();
        // Held again until the next release: not out when the test looks.
        c.logger->info("three");
        released.set_value();
        go_end.get_future().wait();
    });
    logged.get_future().wait();
    // Another thread's line is not held behind them.
    c.logger->info("beside");
    EXPECT_EQ(c.text(), "unheld\nbeside\n");
    go_release.set_value();
    released.get_future().wait();
    EXPECT_EQ(c.text(), "unheld\nbeside\none\ntwo\n");
    // At exit the lines of a thread still holding go out too.
    held_console::release_all();
    EXPECT_EQ(c.text(), "unheld\nbeside\none\ntwo\nthree\n");
    go_end.set_value();
    holder.join();
    c.logger->info("after");
    EXPECT_EQ(c.text(), "unheld\nbeside\none\ntwo\nthree\nafter\n");
}

TEST(HeldConsole, a_serving_thread_writes_a_burst_of_handlers_lines_once_none_is_left_ready) {
    Console c;
    auto ex = runtime::serving_executor();
    std::promise<std::string> during;
    // Two handlers back to back: the first's line is still held while the
    // second runs, and out once the thread has nothing left to run.
    asio::post(ex, [&, ex] {
        c.logger->info("first of the burst");
        asio::post(ex, [&] {
            c.logger->info("second of the burst");
            during.set_value(c.text());
        });
    });
    auto f = during.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "");
    EXPECT_TRUE(eventually([&] { return c.text() == "first of the burst\nsecond of the burst\n"; }, 10s)) << c.text();
}

}  // namespace held_console_test
}  // namespace velmora::test
