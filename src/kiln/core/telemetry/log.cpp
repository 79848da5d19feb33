/*
 * Decides whether a log event passes and writes it as one line of text to spdlog's default logger.
 * A table of prefix filters, shared by the process under one mutex, is consulted first; the
 * logger's own level decides only for targets that no filter matches.
 */
#include "kiln/core/telemetry/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

namespace velmora::kiln_core::log {
namespace {

std::mutex mu;
std::vector<std::pair<std::string, Level>>& filters() {
    static std::vector<std::pair<std::string, Level>> f;
    return f;
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: break;
    }
    return spdlog::level::off;
}

}  // namespace

void set_filter(std::string prefix, Level level) {
    std::lock_guard lk(mu);
    for (auto& [p, l] : filters()) {
        if (p == prefix) {
            l = level;
            return;
        }
    }
    filters().emplace_back(std::move(prefix), level);
}

void clear_filters() {
    std::lock_guard lk(mu);
    filters().clear();
}

bool enabled(Level level, std::string_view target) {
    // Off is the highest level, so without this check it would pass any filter.
    if (level == Level::Off) return false;
    {
        std::lock_guard lk(mu);
        const std::pair<std::string, Level>* best = nullptr;
        for (const auto& f : filters()) {
            // With filters "kiln" at Warn and "kiln::completions" at Debug, a Debug event for
            // "kiln::completions" matches both and passes by the longer one.
            if (target.starts_with(f.first) && (!best || f.first.size() > best->first.size())) best = &f;
        }
        if (best) return level >= best->second;
    }
    return spdlog::default_logger_raw()->should_log(to_spd(level));
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    std::string line(message);
    for (const auto& [k, v] : fields) {
        line += ' ';
        line += k;
        line += '=';
        line += v;
    }
    // The target filter has decided; the line goes out at its own level.
    auto* logger = spdlog::default_logger_raw();
    const auto lvl = to_spd(level);
    // A filter can admit an event below the logger's level, which logger->log would drop, so the
    // line goes straight to the sinks, whose own levels still apply.
    if (!logger->should_log(lvl)) {
        for (auto& sink : logger->sinks()) {
            spdlog::details::log_msg msg(logger->name(), lvl, line);
            if (sink->should_log(lvl)) sink->log(msg);
        }
        return;
    }
    // Passed as an argument, so that braces in the line are not read as a format.
    logger->log(lvl, "{}", line);
}

}  // namespace velmora::kiln_core::log
