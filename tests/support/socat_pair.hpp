// A pseudo-terminal pair made by socat: two linked device paths that behave as
// the two ends of a serial cable. The test owns socat and stops it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class SocatPair {
public:
    explicit SocatPair(const std::filesystem::path& dir) : a_(dir / "ttyV0"), b_(dir / "ttyV1") {
        std::vector<std::string> args = {"socat", "pty,raw,echo=0,link=" + a_.string(),
                                         "pty,raw,echo=0,link=" + b_.string()};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Dies with the test, and never holds the test's output open.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("socat", argv.data());
            ::_exit(127);
        }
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
