// Log lines reach the file at once, at every level.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/system/logging.hpp"
#include "core/temp_dir.hpp"

namespace velmora::test {
namespace logging_test {

namespace fs = std::filesystem;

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
