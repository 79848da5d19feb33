// Starting helper programs directly, never through a shell: arguments go to
// the program as they are.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::process_util {

// Starts `program` (looked up in PATH) with `args` in a session of its own
// and does not wait for it; it is reaped in the background. Throws `Error`
// when it cannot be started.
void spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Runs `program` and returns its standard output when it exits with status 0
// within `timeout`. Nothing when it cannot start, fails, writes more than
// `max_output` bytes or runs too long (it is then killed).
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, std::size_t max_output);

// How one helper program ended.
struct ChildRun {
    // The exit code, or -1 when a signal ended it (the deadline's kill too).
    int exit_code = -1;
    // Killed because the deadline passed.
    bool timed_out = false;
    // Output beyond `ChildOptions::max_output` was dropped.
    bool truncated = false;
    std::string out;
    std::string err;
};

struct ChildOptions {
    // The child's working folder; ours when none.
    std::optional<std::filesystem::path> work_dir;
    // Variables set (or replaced) in the child's copy of our environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Bytes kept of each of standard output and error; the rest is read and
    // dropped, so the child never blocks on a full pipe.
    std::size_t max_output = std::size_t(64) << 20;
};

// What is kept of one output of a child: at most `cap` bytes, `cut` when
// more came.
struct Captured {
    std::string text;
    std::size_t cap;
    bool cut = false;
};

// Reads `pipe` to its end into `into`, what passes the cap read and dropped
// so the writer never blocks. Throws the cancellation when cancelled.
boost::asio::awaitable<void> drain(boost::asio::posix::stream_descriptor& pipe, Captured& into);

// Runs `program` (a path, never looked up in PATH) with `args` in a process
// group of its own: standard input from /dev/null, standard output and error
// captured, until it has exited and closed both. At `deadline` the whole
// group is killed with SIGKILL (`timed_out`); so it is when the awaiting
// call is cancelled or dropped, which then ends with that cancellation.
// Throws `Error` "cannot start {program}: {reason}" when it cannot start.
boost::asio::awaitable<ChildRun> run_child(std::filesystem::path program, std::vector<std::string> args,
                                           std::chrono::milliseconds deadline, ChildOptions options);
// With the default options. Not a coroutine, so their temporary ends before
// the caller's await: g++ 12 destroys a braced default argument of an awaited
// call twice.
inline boost::asio::awaitable<ChildRun> run_child(std::filesystem::path program, std::vector<std::string> args,
                                                  std::chrono::milliseconds deadline) {
    return run_child(std::move(program), std::move(args), deadline, ChildOptions{});
}

}  // namespace velmora::process_util
