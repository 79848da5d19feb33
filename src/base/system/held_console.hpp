// The console's log sink. A line logged on a thread that holds its lines
// (a serving thread, whose handlers run back to back) goes out when that
// thread would next wait, in one write with the lines before it; elsewhere it
// goes out at once. A console write wakes its reader, which is dear on the
// path of a chat round. The log file's lines are flushed the same way: each
// write of a file stamps its times in the file system's journal.
#pragma once

#include <memory>

#include <spdlog/sinks/sink.h>

namespace velmora::held_console {

// The sink writing to `fd` (standard error in the program), in colour when
// that is a colour terminal.
std::shared_ptr<spdlog::sinks::sink> make_sink(int fd);

// `buffered` (a file's sink) flushed as the console's lines go out: on a
// holding thread when it writes what it holds, elsewhere after each line.
std::shared_ptr<spdlog::sinks::sink> hold_flushes(std::shared_ptr<spdlog::sinks::sink> buffered);

// Lines logged on this thread are held from now until it ends holding.
void hold_here();
// Writes what this thread holds.
void release_here();
// Writes what this thread holds; its lines go out at once again.
void end_here();
// Writes what every thread holds (at exit).
void release_all();

// Holds this thread's lines while it lives.
struct Holding {
    Holding() { hold_here(); }
    ~Holding() { end_here(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
};

}  // namespace velmora::held_console
