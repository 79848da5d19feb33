// The console's log sink: lines are gathered and written by a thread of its
// own. A write to a pipe or terminal whose reader waits costs the writer that
// reader's wake-up; here the thread that logged pays an append instead, and a
// burst of lines goes out in one write.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace velmora {

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Writes to `fd`, which it does not close.
    explicit ConsoleSink(int fd);
    // Writes what is still gathered.
    ~ConsoleSink() override;
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Writes the gathered lines before it returns (exit asks for this).
    void flush_() override;

private:
    void run();
    void write_out(const std::string& text) const;

    int fd_;
    std::string pending_;  // under mutex_
    bool waiting_ = false;  // the writer sleeps until a line comes
    bool stop_ = false;
    std::condition_variable wake_;
    // Held while gathered text is being written: the writer's batch and a
    // flush's never cross.
    std::mutex write_mu_;
    std::thread writer_;
};

}  // namespace velmora
