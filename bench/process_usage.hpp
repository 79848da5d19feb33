// CPU and memory of a process, and a measured child run of this benchmark's
// own binary (the anchors run in a process of their own).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "program_run.hpp"

namespace velmora::bench {

struct ProcStat {
    double cpu = 0;  // user + system seconds
    double rss_mib = 0;
};

// The fields of /proc/PID/stat after the command's name, the first of them
// numbered 3 as in proc(5); none once the process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    const auto name_end = all.rfind(')');
    if (name_end == std::string::npos) return fields;
    std::istringstream rest(all.substr(name_end + 2));
    for (std::string field; rest >> field;) fields.push_back(std::move(field));
    return fields;
}

// Field `n` (numbered as in proc(5)) of those, or 0.
inline double stat_field(const std::vector<std::string>& fields, std::size_t n) {
    return n >= 3 && n - 3 < fields.size() ? std::atof(fields[n - 3].c_str()) : 0;
}

inline ProcStat proc_stat(pid_t pid) {
    ProcStat out;
    const auto fields = stat_fields(pid);
    out.cpu = (stat_field(fields, 14) + stat_field(fields, 15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    out.rss_mib = resident_kib(pid) / 1024.0;
    return out;
}

// Context switches (voluntary and not) of the process's threads alive now:
// a thread that ended takes its count with it.
inline std::uint64_t thread_switches(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    return total;
}

// CPU seconds and wall seconds of `self` run with `args`, to its end.
inline std::pair<double, double> run_child(const char* self, std::vector<std::string> args) {
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv{const_cast<char*>(self)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;
    return {cpu, wall};
}

}  // namespace velmora::bench
