#include "base/system/console_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace velmora {

struct ConsoleSink::Out {
    int fd;
    // A line, or a thread's held lines, is one write that no other crosses.
    std::mutex mu;

    void write(std::string_view text) {
        std::lock_guard lock(mu);
        while (!text.empty()) {
            auto n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            // A console that is gone or refuses takes nothing more of these lines.
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHeldAge = std::chrono::milliseconds(2);
constexpr std::size_t kHeldSize = 16 * 1024;

struct Held {
    int holds = 0;
    std::shared_ptr<ConsoleSink::Out> out;
    std::string text;
    Clock::time_point since;

    void write() {
        if (text.empty()) return;
        // Cleared first: a line logged while writing would be written twice.
        std::string lines;
        lines.swap(text);
        auto to = std::move(out);
        to->write(lines);
    }
};

thread_local Held held;

}  // namespace

ConsoleSink::ConsoleSink(int fd) : out_(std::make_shared<Out>()) { out_->fd = fd; }

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    if (held.holds == 0) {
        out_->write(text);
        return;
    }
    // Lines for another console go out first, so that each keeps its order.
    if (held.out && held.out != out_) held.write();
    if (held.text.empty()) held.since = Clock::now();
    held.out = out_;
    held.text.append(text);
}

void ConsoleSink::flush_() { held.write(); }

namespace console_lines {

Hold::Hold() { ++held.holds; }

Hold::~Hold() {
    if (--held.holds == 0) held.write();
}

bool waiting() { return !held.text.empty(); }

bool due() { return held.text.size() >= kHeldSize || Clock::now() - held.since >= kHeldAge; }

void write_held() { held.write(); }

}  // namespace console_lines

}  // namespace velmora
