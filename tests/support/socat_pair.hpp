// A pseudo-terminal pair made by socat: two linked device paths that behave as
// the two ends of a serial cable. The test owns socat and stops it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::test {

class SocatPair {
public:
    explicit SocatPair(const std::filesystem::path& dir) : a_(dir / "ttyV0"), b_(dir / "ttyV1") {
        std::vector<std::string> args = {"socat", "pty,raw,echo=0,link=" + a_.string(),
                                         "pty,raw,echo=0,link=" + b_.string()};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pid_ > 0 && !ready() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~SocatPair() { stop(); }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    bool ready() const { return std::filesystem::exists(a_) && std::filesystem::exists(b_); }
    // Unplugs the cable: both ends go away.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    const std::filesystem::path& a() const { return a_; }
    const std::filesystem::path& b() const { return b_; }

private:
    std::filesystem::path a_, b_;
    pid_t pid_ = -1;
};

}  // namespace velmora::test
