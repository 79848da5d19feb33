#include "base/system/console_sink.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velmora {

namespace {
// Lines that come within this time of the last write wait for the next one,
// without a wake-up of their own.
constexpr auto kGather = std::chrono::milliseconds(10);
}  // namespace

ConsoleSink::ConsoleSink(int fd) : fd_(fd), writer_([this] { run(); }) {}

ConsoleSink::~ConsoleSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    pending_.append(line.data(), line.size());
    if (waiting_) {
        waiting_ = false;
        wake_.notify_one();
    }
}

void ConsoleSink::flush_() {
    if (pending_.empty()) return;
    std::lock_guard writing(write_mu_);
    write_out(pending_);
    pending_.clear();
}

void ConsoleSink::run() {
    ::pthread_setname_np(::pthread_self(), "velmora-console");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (stop_) return;
            waiting_ = true;
            wake_.wait(lock, [&] { return !waiting_ || stop_; });
            waiting_ = false;
            continue;
        }
        std::string text;
        text.swap(pending_);
        {
            std::lock_guard writing(write_mu_);
            lock.unlock();
            write_out(text);
        }
        lock.lock();
        wake_.wait_for(lock, kGather, [&] { return stop_; });
    }
}

void ConsoleSink::write_out(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A console that is gone or refuses takes nothing more of this batch.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace velmora
