// Finds a running process by its exact command line, for processes started
// inside a PID namespace, whose own idea of their pid means nothing out here.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// A live (not zombie) process whose arguments are `argv` exactly.
inline std::optional<pid_t> process_running(const std::vector<std::string>& argv) {
    std::string want;
    for (const auto& a : argv) want += a + std::string(1, '\0');
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (auto* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::ifstream in(dir + "/cmdline", std::ios::binary);
        if (std::string{std::istreambuf_iterator<char>(in), {}} != want) continue;
        std::ifstream stat(dir + "/stat");
        const std::string s{std::istreambuf_iterator<char>(stat), {}};
        const auto close = s.rfind(')');
        if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') continue;
        found = std::stoi(e->d_name);
        break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace velmora::test
