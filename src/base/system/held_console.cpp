#include "base/system/held_console.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

namespace velmora::held_console {
namespace {

// A holding thread writes out early once it holds this much.
constexpr std::size_t kHeldMax = std::size_t(64) << 10;

// Console writes of all threads, one at a time: lines stay whole.
std::mutex& write_mu() {
    static auto* mu = new std::mutex;
    return *mu;
}

void write_all(int fd, std::string_view bytes) {
    std::lock_guard lock(write_mu());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that is gone takes nothing more
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What one thread holds, by console, and the sinks it has left lines in
// unflushed.
struct Held {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> unflushed;

    void add_unflushed(const std::shared_ptr<spdlog::sinks::sink>& sink) {
        std::lock_guard lock(mu);
        for (const auto& s : unflushed) {
            if (s == sink) return;
        }
        unflushed.push_back(sink);
    }

    void add(int fd, std::string_view line) {
        std::lock_guard lock(mu);
        std::string* into = nullptr;
        for (auto& [f, bytes] : lines) {
            if (f == fd) into = &bytes;
        }
        if (!into) into = &lines.emplace_back(fd, std::string()).second;
        into->append(line);
        if (into->size() < kHeldMax) return;
        write_all(fd, *into);
        into->clear();
    }
    // Written under the lock: a release from another thread (at exit) cannot
    // pass lines this one is writing.
    void release() {
        std::lock_guard lock(mu);
        // The files first: whoever reads a line on the console finds it in
        // the log file too.
        for (auto& sink : unflushed) {
            try {
                sink->flush();
            } catch (const std::exception&) {
                // A file that takes no more (a full disk) loses these lines as
                // a write in the logger would; the console has them.
            }
        }
        unflushed.clear();
        for (auto& [fd, bytes] : lines) {
            if (bytes.empty()) continue;
            write_all(fd, bytes);
            bytes.clear();
        }
    }
};

// Every Held ever made, each in use by one thread or free for the next: a
// serving thread ends when idle and another starts later.
struct Registry {
    std::mutex mu;
    std::vector<Held*> all;
    std::vector<Held*> free;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

thread_local Held* tl_held = nullptr;

class Sink final : public spdlog::sinks::sink {
public:
    explicit Sink(int fd)
        : fd_(fd),
          colors_(::isatty(fd) == 1 && spdlog::details::os::is_color_terminal()),
          formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

    void log(const spdlog::details::log_msg& msg) override {
        std::string line;
        {
            std::lock_guard lock(mu_);
            msg.color_range_start = 0;
            msg.color_range_end = 0;
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            const std::string_view text(formatted.data(), formatted.size());
            if (colors_ && msg.color_range_end > msg.color_range_start) {
                line.reserve(text.size() + 16);
                line.append(text.substr(0, msg.color_range_start));
                line.append(kColors[static_cast<std::size_t>(msg.level)]);
                line.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
                line.append(kReset);
                line.append(text.substr(msg.color_range_end));
            } else {
                line.assign(text);
            }
        }
        if (Held* held = tl_held) {
            held->add(fd_, line);
            return;
        }
        write_all(fd_, line);
    }
    void flush() override { release_all(); }
    void set_pattern(const std::string& pattern) override {
        std::lock_guard lock(mu_);
        formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mu_);
        formatter_ = std::move(formatter);
    }

private:
    // By level, as the library's colour console has them.
    static constexpr std::array<std::string_view, 7> kColors{
        "\033[37m", "\033[36m", "\033[32m", "\033[33m\033[1m", "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
    static constexpr std::string_view kReset = "\033[m";

    const int fd_;
    const bool colors_;
    std::mutex mu_;
    std::unique_ptr<spdlog::formatter> formatter_;
};

// A buffered sink's lines logged on a holding thread are flushed with the
// thread's console lines; elsewhere at once.
class HeldFlushSink final : public spdlog::sinks::sink {
public:
    explicit HeldFlushSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}

    void log(const spdlog::details::log_msg& msg) override {
        inner_->log(msg);
        if (Held* held = tl_held) {
            held->add_unflushed(inner_);
            return;
        }
        inner_->flush();
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        inner_->set_formatter(std::move(formatter));
    }

private:
    const std::shared_ptr<spdlog::sinks::sink> inner_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_sink(int fd) { return std::make_shared<Sink>(fd); }

std::shared_ptr<spdlog::sinks::sink> hold_flushes(std::shared_ptr<spdlog::sinks::sink> buffered) {
    return std::make_shared<HeldFlushSink>(std::move(buffered));
}

void hold_here() {
    if (tl_held) return;
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { release_all(); }); });
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.free.empty()) {
        r.all.push_back(new Held);
        tl_held = r.all.back();
    } else {
        tl_held = r.free.back();
        r.free.pop_back();
    }
}

void release_here() {
    if (tl_held) tl_held->release();
}

void end_here() {
    Held* held = std::exchange(tl_held, nullptr);
    if (!held) return;
    held->release();
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.free.push_back(held);
}

void release_all() {
    auto& r = registry();
    std::vector<Held*> all;
    {
        std::lock_guard lock(r.mu);
        all = r.all;
    }
    for (Held* held : all) held->release();
}

}  // namespace velmora::held_console
