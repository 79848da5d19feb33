// A pseudo-terminal pair made by socat: two linked device paths that behave as
// the two ends of a serial cable. The test owns socat and stops it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process_peer.hpp"

namespace velmora::test {

class SocatPair {
public:
    explicit SocatPair(const std::filesystem::path& dir) : a_(dir / "ttyV0"), b_(dir / "ttyV1") {
        std::vector<std::string> args = {"socat", "pty,raw,echo=0,link=" + a_.string(),
                                         "pty,raw,echo=0,link=" + b_.string()};
        peer_ = std::make_unique<ProcessPeer>(std::move(args));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (peer_->started() && !ready() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~SocatPair() { stop(); }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    bool ready() const { return std::filesystem::exists(a_) && std::filesystem::exists(b_); }
    // Unplugs the cable: both ends go away.
    void stop() { peer_.reset(); }
    const std::filesystem::path& a() const { return a_; }
    const std::filesystem::path& b() const { return b_; }

private:
    std::filesystem::path a_, b_;
    std::unique_ptr<ProcessPeer> peer_;
};

}  // namespace velmora::test
