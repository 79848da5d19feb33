// Loopback TCP listeners made by the tests as probe targets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace velmora::test {

// One loopback TCP listener of a kind: accepting, a closed port, or one whose
// full accept queue leaves every further connect hanging.
class TcpPeer {
public:
    enum class Kind { Accepting, Closed, Hanging };

    explicit TcpPeer(Kind kind) {
        fd_ = bind_loopback(port_);
        if (kind == Kind::Closed) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::listen(fd_, kind == Kind::Hanging ? 0 : 4096);
        if (kind == Kind::Accepting) {
            accept_all();
            return;
        }
        // Fill the accept queue (backlog 0 holds one) and never accept.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        for (int i = 0; i < 3; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A hanging listener starts accepting: connects waiting in its full queue
    // go through at their next try.
    void admit() {
        if (fd_ >= 0 && !accepter_.joinable()) accept_all();
    }
    ~TcpPeer() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
        }
        if (accepter_.joinable()) accepter_.join();
        for (int c : fillers_) ::close(c);
    }
    std::uint16_t port() const { return port_; }
    // Connections accepted so far: one a probe.
    int accepted() const { return accepted_.load(); }

private:
    void accept_all() {
        accepter_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted_;
                ::close(c);
            }
        });
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accepter_;
    std::atomic<int> accepted_{0};
    std::vector<int> fillers_;
};

}  // namespace velmora::test
