// What a process keeps resident of its own program file, and its anonymous
// memory, from /proc/PID/smaps.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::test {

struct OwnMappings {
    double code_kib = 0;            // resident, of the program's code (r-xp)
    double file_kib = 0;            // resident and equal to the file, of all its mappings
    double writable_anon_kib = 0;   // its written data (rw-p)
    double relocated_anon_kib = 0;  // its read-only pages the loader wrote (r--p)
    double anon_kib = 0;            // the whole process's anonymous memory
};

// `pid` 0: this process.
inline OwnMappings own_mappings(pid_t pid = 0) {
    const auto proc = std::filesystem::path("/proc") / (pid ? std::to_string(pid) : std::string("self"));
    const auto exe = std::filesystem::read_symlink(proc / "exe").string();
    std::ifstream in(proc / "smaps");
    OwnMappings out;
    std::string line, perms;
    bool own = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.back() != ':') {
            std::string offset, dev, inode, path;
            words >> perms >> offset >> dev >> inode >> path;
            own = path == exe;
            continue;
        }
        double kib = 0;
        words >> kib;
        if (first == "Anonymous:") {
            out.anon_kib += kib;
            if (own && perms == "rw-p") out.writable_anon_kib += kib;
            if (own && perms == "r--p") out.relocated_anon_kib += kib;
            if (own) out.file_kib -= kib;
        } else if (first == "Rss:" && own) {
            out.file_kib += kib;
            if (perms == "r-xp") out.code_kib += kib;
        }
    }
    return out;
}

}  // namespace velmora::test
