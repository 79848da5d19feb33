// The helper programs the program runs on what the model gives (the document
// converters and what they start) run in the sandbox of the model's commands:
// a file their input names is read, if at all, as a command would see it,
// where the data directory is empty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process_util.hpp"

namespace velmora::helper_run {

// `program` (a path) with `args` as `process_util::run_child` runs it, in a
// command's sandbox: the data directory and the program's temporary folder
// hidden, the installed tools below the data directory shown read-only, and
// of `writable` (the folders its input and output pass through) those that
// lie in a hidden folder shown for writing; the others are seen as they are.
// Where the kernel refuses the sandbox it runs unhidden, as the commands do.
// Throws `Error` "cannot start {program}: {reason}" when it cannot start,
// `SandboxUnavailable` with that text when a step of the sandbox's set-up
// failed (the step named).
boost::asio::awaitable<process_util::ChildRun> run(std::filesystem::path program, std::vector<std::string> args,
                                                   std::chrono::milliseconds deadline,
                                                   process_util::ChildOptions options,
                                                   std::vector<std::filesystem::path> writable);
// With the default options and no folder shown. Not a coroutine, so their
// temporaries end before the caller's await: g++ 12 destroys a braced
// default argument of an awaited call twice.
inline boost::asio::awaitable<process_util::ChildRun> run(std::filesystem::path program, std::vector<std::string> args,
                                                          std::chrono::milliseconds deadline) {
    return run(std::move(program), std::move(args), deadline, process_util::ChildOptions{}, {});
}

}  // namespace velmora::helper_run
