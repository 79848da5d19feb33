// Starting helper programs directly, never through a shell: arguments go to
// the program as they are.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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

}  // namespace velmora::process_util
