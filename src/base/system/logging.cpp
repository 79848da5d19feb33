#include "base/system/logging.hpp"
#include "base/system/log_escape.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/system/held_console.hpp"
#include "core/data_dir.hpp"

namespace velmora {

void configure_logging(const toml::table& config) {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(held_console::make_sink(STDERR_FILENO));

    auto file = config["logger"]["file"];
    if (file["enable"].value_or(false)) {
        auto dir = file["dir"].value_or(std::string());
        auto prefix = file["filename_prefix"].value_or(std::string("velmora"));
        auto suffix = file["filename_suffix"].value_or(std::string("log"));
        auto keep = file["max_log_files"].value_or(7);
        // Without a data directory the folder would be "/logs": keep to stderr then.
        if (dir.empty() || dir.front() != '/' || dir == "/logs") {
            auto line = fmt::format("[system] 日志目录无效 [{}], 日志只写标准错误\n", dir);
            (void)!::write(STDERR_FILENO, line.data(), line.size());
        } else {
            try {
                // Log lines name hosts and users: the folder and its files are the owner's only.
                data_dir::create_private(dir);
                spdlog::file_event_handlers owner_only;
                owner_only.after_open = [](const spdlog::filename_t&, std::FILE* f) {
                    ::fchmod(::fileno(f), 0600);
                };
                // Each day's file is made in the folder held, wherever the data directory is moved.
                auto base = (data_dir::through(dir) / (prefix + "." + suffix)).string();
                // The file is buffered as stdio opens it, and flushed as the
                // console's lines go out.
                sinks.push_back(held_console::hold_flushes(std::make_shared<spdlog::sinks::daily_file_sink_mt>(
                    base, 0, 0, false, static_cast<std::uint16_t>(std::clamp<std::int64_t>(keep, 0, 65535)),
                    owner_only)));
            } catch (const std::exception& e) {
                auto line = fmt::format("[system] 日志文件无法打开, 日志只写标准错误: {}\n", e.what());
                (void)!::write(STDERR_FILENO, line.data(), line.size());
            }
        }
    }

    auto logger = std::make_shared<spdlog::logger>("velmora", sinks.begin(), sinks.end());
    escape_log_lines(*logger);
    spdlog::set_default_logger(logger);
    spdlog::cfg::helpers::load_levels(config["logger"]["override_filter"].value_or(std::string("info")));
}

}  // namespace velmora
