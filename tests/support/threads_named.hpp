// Threads of this process with the given name, for tests of threads that
// start on demand and end when idle.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velmora::test {

inline int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

}  // namespace velmora::test
