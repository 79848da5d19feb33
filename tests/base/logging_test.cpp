// Log lines reach the file at once and the console complete and in order,
// whether the console's writer sends them on its own, on a flush or at its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/system/console_sink.hpp"
#include "base/system/logging.hpp"
#include "core/temp_dir.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace logging_test {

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

std::shared_ptr<spdlog::logger> console_logger(int fd) {
    auto logger = std::make_shared<spdlog::logger>("console-test", std::make_shared<ConsoleSink>(fd));
    logger->set_pattern("%v");
    return logger;
}

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(ConsoleSink, every_line_arrives_in_order_by_itself_on_a_flush_and_at_the_end) {
    Pipe pipe;
    auto logger = console_logger(pipe.fds[1]);
    // Alone: the writer sends it without being asked.
    logger->info("line 0");
    EXPECT_TRUE(eventually([&] { return pipe.read_now() == numbered(0, 1); })) << pipe.got;

    // A burst, then a flush: all of it is there when flush returns.
    for (int i = 1; i < 200; ++i) logger->info("line {}", i);
    logger->flush();
    EXPECT_EQ(pipe.read_now(), numbered(0, 200));

    // Left at the end: the sink's end writes it.
    for (int i = 200; i < 300; ++i) logger->info("line {}", i);
    logger.reset();
    EXPECT_EQ(pipe.read_now(), numbered(0, 300));
}

TEST(ConsoleSink, lines_of_many_threads_are_neither_lost_nor_cut_nor_reordered) {
    Pipe pipe;
    auto logger = console_logger(pipe.fds[1]);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                logger->info("t{} {}", t, i);
                // A flush now and then races the writer's own batches.
                if (i % 97 == 0) logger->flush();
            }
        });
    }
    for (auto& th : threads) th.join();
    logger.reset();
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
