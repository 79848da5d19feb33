// A viewer for session tests that counts the frames it is sent and keeps
// the errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "remote/rdp/client_rdp.hpp"

namespace velmora::rdp::test {

// Counts the frames (83) and keeps the errors (82) the viewer is sent.
class FrameCounter {
public:
    OnEventRdp on_event() {
        return [this](RespEventRdp ev) { return record(this, std::move(ev)); };
    }
    std::size_t frames() const {
        std::lock_guard g(mutex_);
        return frames_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard g(mutex_);
        return errors_;
    }
    // Waits until an error has come.
    bool wait_error(std::chrono::milliseconds limit) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, limit, [&] { return !errors_.empty(); });
    }
    // Waits until more than `after` frames have come.
    bool wait_beyond(std::size_t after, std::chrono::milliseconds limit) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, limit, [&] { return frames_ > after; });
    }

private:
    static Task<void> record(FrameCounter* c, RespEventRdp ev) {
        {
            std::lock_guard g(c->mutex_);
            if (ev.code() == 83) ++c->frames_;
            if (auto* e = std::get_if<RespEventRdp::Error>(&ev.kind)) c->errors_.push_back(e->text);
        }
        c->cv_.notify_all();
        co_return;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t frames_ = 0;
    std::vector<std::string> errors_;
};

}  // namespace velmora::rdp::test
