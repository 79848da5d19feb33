// Runs the real program on a temporary data directory.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "support/async.hpp"

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The threads of process `pid` by name, with their counts.
// The level's lines of a log that hold `needle`.
inline int lines_at(const std::string& log, const std::string& level, const std::string& needle) {
    std::istringstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find("[" + level + "]") != std::string::npos && line.find(needle) != std::string::npos;
    }
    return n;
}

inline std::map<std::string, int> threads_of(pid_t pid) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        ++out[name];
    }
    return out;
}

struct Proc {
    pid_t pid = -1;
    fs::path console;  // stdout and stderr
    std::optional<int> status;

    // Waits up to `limit` for the process to end; its exit code, or nothing.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status) {
            int st = 0;
            auto r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return status;
    }
    // Never with a pid of -1 or 0: as root, kill(-1, ...) reaches every process of the machine.
    void signal(int sig) const {
        if (pid > 0) ::kill(pid, sig);
    }
    std::string output() const { return slurp(console); }
};

class ProcessTest : public testing::Test {
protected:
    TempDir tmp;
    fs::path root = tmp.path();
    fs::path data = root / "data dir" / "数据";
    std::deque<Proc> started;  // stable addresses
    // Where launched programs find the account service: nobody listens there
    // unless a test starts its stand-in.
    std::string account_service = "http://127.0.0.1:1";
    // "NAME=value" entries that take the place of the test's own.
    std::vector<std::string> env_overrides;
    // The program finds its data directory itself (`data` names where), as
    // it does for users: no VELMORA_DATA_DIR is set.
    bool default_layout = false;

    void TearDown() override {
        for (auto& p : started) {
            if (!p.status) {
                p.signal(SIGKILL);
                p.wait(5s);
            }
        }
    }

    Proc& launch(std::vector<std::string> args = {}, const char* binary = VELMORA_BINARY,
                std::optional<fs::path> data_dir = std::nullopt) {
        static int n = 0;
        Proc p;
        p.console = root / ("console-" + std::to_string(n++) + ".txt");
        std::vector<std::string> env;
        auto overridden = [this](std::string_view entry) {
            for (const auto& o : env_overrides)
                if (entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) return true;
            return false;
        };
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("VELMORA_DATA_DIR=", 0) != 0 && !overridden(*e)) env.emplace_back(*e);
        env.insert(env.end(), env_overrides.begin(), env_overrides.end());
        if (!default_layout) env.push_back("VELMORA_DATA_DIR=" + (data_dir ? *data_dir : data).string());
        env.push_back("VELMORA_ACCOUNT_SERVICE=" + account_service);  // no traffic beyond loopback
        args.insert(args.begin(), binary);
        std::vector<char*> raw_args, raw_env;
        for (auto& a : args) raw_args.push_back(a.data());
        raw_args.push_back(nullptr);
        for (auto& e : env) raw_env.push_back(e.data());
        raw_env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, p.console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&p.pid, binary, &actions, nullptr, raw_args.data(), raw_env.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        // A program that did not start has nothing to wait for or to kill.
        if (rc != 0) p.status = 127;
        started.push_back(p);
        return started.back();
    }

    // The daily log file of today (the only one in a fresh directory).
    std::optional<fs::path> log_file() const {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(data / "logs", ec)) return e.path();
        return std::nullopt;
    }
    // Every daily file in date order: a test that runs past midnight has two.
    std::string log() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(data / "logs", ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string out;
        for (const auto& f : files) out += slurp(f);
        return out;
    }

    // A process needs longer than an in-process step.
    static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
        return test::eventually(pred, limit);
    }

    bool ready(const Proc& p) {
        return eventually([&] { return p.output().find("system ready") != std::string::npos; });
    }
};

// The program's established TCP connections other than those its own
// listener took: its connections to peers.
inline int peer_connections(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(e.path(), link_ec).string();
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    int n = 0;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream f(proc + table);
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "01" || !sockets.contains(inode)) continue;
            if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != 18790) ++n;
        }
    }
    return n;
}

}  // namespace velmora::test
