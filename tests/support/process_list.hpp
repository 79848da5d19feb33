// Finds a running process by its exact command line, for processes started
// inside a PID namespace, whose own idea of their pid means nothing out here.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// The whole of a /proc file; empty when it cannot be read, as when its
// process ended meanwhile (the read then fails with ESRCH).
inline std::string proc_text(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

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
        if (proc_text(dir + "/cmdline") != want) continue;
        const std::string s = proc_text(dir + "/stat");
        const auto close = s.rfind(')');
        if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') continue;
        found = std::stoi(e->d_name);
        break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace velmora::test
