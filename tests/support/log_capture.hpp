// Captures the lines of the default logger while in scope, formatted with
// `pattern` (the message alone by default; "%l %v" adds the level).
#pragma once

#include <algorithm>
#include <mutex>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

namespace velmora::test {

// A logger's own sink list is not safe to change while other threads log through it, so
// captures come and go on one distributing sink that joins each default logger once.
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> capture_hub() {
    static std::mutex mu;
    static auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::lock_guard lk(mu);
    auto& sinks = spdlog::default_logger()->sinks();
    if (std::find(sinks.begin(), sinks.end(), hub) == sinks.end()) sinks.push_back(hub);
    return hub;
}

class LogCapture {
public:
    explicit LogCapture(const std::string& pattern = "%v")
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)), hub_(capture_hub()) {
        sink_->set_pattern(pattern);
        hub_->add_sink(sink_);
    }
    ~LogCapture() { hub_->remove_sink(sink_); }
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        for (auto& line : out) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return out;
    }
    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
};

}  // namespace velmora::test
