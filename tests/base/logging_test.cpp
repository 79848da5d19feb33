// Log lines reach the file at once, at every level, or from a thread that
// holds its lines when it writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/system/held_console.hpp"
#include "base/system/logging.hpp"
#include "core/temp_dir.hpp"

namespace velmora::test {
namespace logging_test {

namespace fs = std::filesystem;

// The program's logging, into files of a temporary folder, for one test.
struct FileLogging {
    TempDir tmp;
    fs::path dir = tmp.path() / "logs";
    std::shared_ptr<spdlog::logger> before = spdlog::default_logger();
    spdlog::level::level_enum level = before->level();

    FileLogging() {
        toml::table config;
        config.insert("logger", toml::table{{"override_filter", "debug"},
                                            {"file", toml::table{{"enable", true},
                                                                 {"dir", dir.string()},
                                                                 {"filename_prefix", "velmora"},
                                                                 {"filename_suffix", "log"},
                                                                 {"max_log_files", 7}}}});
        configure_logging(config);
    }
    ~FileLogging() {
        spdlog::set_default_logger(before);
        spdlog::set_level(level);
    }
    std::string text() const {
        std::string out;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            out += s.str();
        }
        return out;
    }
};

TEST(Logging, a_line_is_in_the_file_when_the_call_that_logged_it_returns) {
    FileLogging logs;
    // Every level, no flush asked for, read at once.
    spdlog::debug("first debug line");
    EXPECT_NE(logs.text().find("first debug line\n"), std::string::npos);
    spdlog::info("then an info line");
    EXPECT_NE(logs.text().find("then an info line\n"), std::string::npos);
    spdlog::warn("and a warning");
    EXPECT_NE(logs.text().find("and a warning\n"), std::string::npos);
}

// A serving thread's lines go to the file together when it lets go of them,
// in the order they were logged, and none stays behind when it ends.
TEST(Logging, a_holding_threads_lines_reach_the_file_when_it_writes_what_it_holds) {
    FileLogging logs;
    constexpr auto npos = std::string::npos;
    std::thread([&] {
        const held_console::Holding held;
        spdlog::info("held one");
        spdlog::warn("held two");
        EXPECT_EQ(logs.text().find("held one"), npos);
        held_console::release_here();
        const auto text = logs.text();
        ASSERT_NE(text.find("held one\n"), npos);
        EXPECT_LT(text.find("held one\n"), text.find("held two\n"));
        spdlog::info("held at the end");
        // A line from a thread that holds nothing goes out at once, behind
        // what was logged before it.
        std::thread([] { spdlog::info("from elsewhere"); }).join();
        const auto after = logs.text();
        ASSERT_NE(after.find("from elsewhere\n"), npos);
        EXPECT_LT(after.find("held at the end\n"), after.find("from elsewhere\n"));
        spdlog::info("last held");
    }).join();
    EXPECT_NE(logs.text().find("last held\n"), npos);
}

}  // namespace logging_test
}  // namespace velmora::test
