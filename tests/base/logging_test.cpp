// Log lines reach the file at once, at every level; the console gets every
// line in order, at once from a thread that does not hold its lines, and
// from one that does when it writes them, ends its hold or idles.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/runtime.hpp"
#include "base/system/console_sink.hpp"
#include "base/system/logging.hpp"
#include "core/temp_dir.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace logging_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A console on a pipe; what has arrived is read without waiting.
struct Pipe {
    int fds[2];
    std::string got;
    Pipe() {
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    const std::string& read_now() {
        char buf[65536];
        for (;;) {
            auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
};

std::shared_ptr<spdlog::logger> console_logger(int fd, const char* name = "console-test") {
    auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<ConsoleSink>(fd));
    logger->set_pattern("%v");
    return logger;
}

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(ConsoleSink, a_held_line_waits_until_written_flushed_or_the_hold_ends_and_others_go_at_once) {
    Pipe pipe;
    auto logger = console_logger(pipe.fds[1]);
    logger->info("line 0");
    EXPECT_EQ(pipe.read_now(), numbered(0, 1)) << "a thread that holds nothing writes at once";

    // Each way of letting held lines go: they wait until then, all of them in order.
    struct Case {
        const char* what;
        std::function<void()> let_go;
    };
    std::optional<console_lines::Hold> hold;
    const std::vector<Case> cases{
        {"written", [] { console_lines::write_held(); }},
        {"flushed", [&] { logger->flush(); }},
        {"hold ended", [&] { hold.reset(); }},
    };
    int at = 1;
    for (const auto& c : cases) {
        hold.emplace();
        for (int i = at; i < at + 50; ++i) logger->info("line {}", i);
        EXPECT_TRUE(console_lines::waiting()) << c.what;
        EXPECT_EQ(pipe.read_now(), numbered(0, at)) << c.what;
        c.let_go();
        at += 50;
        EXPECT_FALSE(console_lines::waiting()) << c.what;
        EXPECT_EQ(pipe.read_now(), numbered(0, at)) << c.what;
    }
    hold.reset();
    logger->info("line {}", at);
    EXPECT_EQ(pipe.read_now(), numbered(0, at + 1)) << "after the hold lines go at once again";
}

TEST(ConsoleSink, held_lines_are_due_once_large_and_keep_their_order_across_consoles) {
    Pipe first, second;
    auto one = console_logger(first.fds[1], "console-one");
    auto two = console_logger(second.fds[1], "console-two");
    console_lines::Hold hold;
    const std::string wide(1000, 'x');
    std::string sent;
    for (int i = 0; !console_lines::due(); ++i) {
        ASSERT_LT(i, 17) << "16 KiB held is due";
        one->info("{} {}", i, wide);
        sent += std::to_string(i) + " " + wide + "\n";
    }
    EXPECT_EQ(first.read_now(), "");
    // A line for another console sends the first one's lines before it is held.
    two->info("other");
    EXPECT_EQ(first.read_now(), sent);
    EXPECT_EQ(second.read_now(), "");
    console_lines::write_held();
    EXPECT_EQ(second.read_now(), "other\n");
}

TEST(ConsoleSink, lines_of_many_threads_are_neither_lost_nor_cut_nor_reordered) {
    Pipe pipe;
    auto logger = console_logger(pipe.fds[1]);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads hold their lines and let them go now and then.
            std::optional<console_lines::Hold> hold;
            if (t % 2 == 0) hold.emplace();
            for (int i = 0; i < kLines; ++i) {
                logger->info("t{} {}", t, i);
                if (i % 97 == 0) console_lines::write_held();
            }
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(pipe.read_now());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// A serving thread holds its lines while it has work and writes them before
// it waits: lines logged by a chain of handlers all arrive with nothing else
// to wake the thread.
TEST(ConsoleSink, a_serving_threads_lines_arrive_once_it_is_idle) {
    Pipe pipe;
    auto before = spdlog::default_logger();
    spdlog::set_default_logger(console_logger(pipe.fds[1]));
    auto ex = runtime::serving_executor();
    asio::post(ex, [ex] {
        spdlog::info("line 0");
        asio::post(ex, [] { spdlog::info("line 1"); });
    });
    EXPECT_TRUE(eventually([&] { return pipe.read_now() == numbered(0, 2); })) << pipe.got;
    spdlog::set_default_logger(before);
}

TEST(Logging, a_line_is_in_the_file_when_the_call_that_logged_it_returns) {
    TempDir tmp;
    const auto dir = tmp.path() / "logs";
    toml::table config;
    config.insert("logger", toml::table{{"override_filter", "debug"},
                                        {"file", toml::table{{"enable", true},
                                                             {"dir", dir.string()},
                                                             {"filename_prefix", "velmora"},
                                                             {"filename_suffix", "log"},
                                                             {"max_log_files", 7}}}});
    auto before = spdlog::default_logger();
    const auto level = before->level();
    configure_logging(config);
    auto file_text = [&] {
        std::string out;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            out += s.str();
        }
        return out;
    };
    // Every level, no flush asked for, read at once.
    spdlog::debug("first debug line");
    EXPECT_NE(file_text().find("first debug line\n"), std::string::npos);
    spdlog::info("then an info line");
    EXPECT_NE(file_text().find("then an info line\n"), std::string::npos);
    spdlog::warn("and a warning");
    EXPECT_NE(file_text().find("and a warning\n"), std::string::npos);
    spdlog::set_default_logger(before);
    spdlog::set_level(level);
}

}  // namespace logging_test
}  // namespace velmora::test
