// Runs the real program on a data directory of the benchmark's own, its
// output on a pipe, and waits for "system ready".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::bench {

struct Run {
    pid_t pid = -1;
    int out = -1;
};

// The program under measure: this build's, or the one VELMORA_BENCH_BINARY
// names (an older build, to compare the two on one machine).
inline std::string program_binary() {
    const char* other = std::getenv("VELMORA_BENCH_BINARY");
    return other && *other ? other : VELMORA_BINARY;
}

// The program started on `data` with `actions` for its output.
inline pid_t spawn(const std::filesystem::path& data, std::string binary, const std::string& account_service,
                   const posix_spawn_file_actions_t& actions) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("VELMORA_DATA_DIR=", 0) != 0) env.emplace_back(*e);
    env.push_back("VELMORA_DATA_DIR=" + data.string());
    env.push_back("VELMORA_ACCOUNT_SERVICE=" + account_service);  // no traffic beyond loopback
    std::vector<char*> raw_env;
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, raw_env.data()) != 0) std::abort();
    return pid;
}

// `account_service`: where the program finds the account service (nobody
// listens at the default).
inline Run start(const std::filesystem::path& data, std::string binary = program_binary(),
                 const std::string& account_service = "http://127.0.0.1:1") {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Run run;
    run.pid = spawn(data, std::move(binary), account_service, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    run.out = fds[0];
    return run;
}

// The program with its output in the file `log`, as a shell's redirection
// starts it; `out` is -1.
inline Run start_logged(const std::filesystem::path& data, const std::filesystem::path& log,
                        std::string binary = program_binary(),
                        const std::string& account_service = "http://127.0.0.1:1") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Run run;
    run.pid = spawn(data, std::move(binary), account_service, actions);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Waits until "system ready" is in the file `log`, for at most `limit`.
inline bool wait_ready_logged(const std::filesystem::path& log, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find("system ready") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Reads the program's output until "system ready" appears.
inline bool wait_ready(int fd) {
    std::string seen;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("system ready") != std::string::npos) return true;
    }
}

// Reads the program's output from here on and drops it, so that the
// program never waits on a full pipe.
inline void drain_output(const Run& run) {
    std::thread([fd = run.out] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }).detach();
}

// Resident size of a process, in KiB; 0 when it cannot be read.
inline double resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

inline void stop(Run& run) {
    ::kill(run.pid, SIGTERM);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    if (run.out >= 0) ::close(run.out);
}

}  // namespace velmora::bench
