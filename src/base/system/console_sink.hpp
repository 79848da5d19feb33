// The console's log sink. A write to a pipe or terminal whose reader waits
// costs the writer that reader's wake-up: a thread that holds its console
// lines (a serving thread) keeps them until it is about to wait for work, so
// the answer it was making goes out first. Any other thread's line is
// written at once; the log file is written at once either way.
#pragma once

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace velmora {

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Writes to `fd`, which it does not close.
    explicit ConsoleSink(int fd);

    // Where the lines go: held lines keep it, should the sink go first.
    struct Out;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    // Writes the calling thread's held lines.
    void flush_() override;

private:
    std::shared_ptr<Out> out_;
};

namespace console_lines {

// While a Hold lives, this thread's console lines wait for write_held(); its
// end writes what still waits.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// Whether this thread holds lines not written yet.
bool waiting();
// Whether they should go out without waiting for the thread to be idle:
// the first is 2 ms old or they pass 16 KiB.
bool due();
// Writes this thread's held lines, in one write per console.
void write_held();

}  // namespace console_lines

}  // namespace velmora
