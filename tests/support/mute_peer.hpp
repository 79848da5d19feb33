// A peer on 127.0.0.1 that accepts every connection, reads what comes and
// never answers: a proxy or a service that hangs. It keeps what each
// connection sent, whether the other side has closed it, and how many it held
// open at once.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace velmora::test {

class MutePeer {
public:
    MutePeer() : fd_(bind_loopback(port_)) {
        ::listen(fd_, 64);
        thread_ = std::thread([this] { run(); });
    }
    MutePeer(const MutePeer&) = delete;
    MutePeer& operator=(const MutePeer&) = delete;
    ~MutePeer() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Connections whose bytes so far contain `needle`; with `open_only`, only
    // those the other side has not closed.
    std::size_t count(std::string_view needle, bool open_only = false) const {
        std::lock_guard g(mutex_);
        std::size_t n = 0;
        for (const auto& c : conns_) n += c.seen.find(needle) != std::string::npos && !(open_only && c.closed);
        return n;
    }

    // The most connections open at once, each counted when accepted.
    int most_open_at_once() const { return most_open_.load(); }

private:
    struct Conn {
        int fd;
        std::string seen;
        bool closed = false;
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard g(mutex_);
                for (const auto& c : conns_) fds.push_back({c.closed ? -1 : c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard g(mutex_);
                if (fd >= 0) {
                    // One closed just before this one came is not counted beside it.
                    int open = 1;
                    for (auto& c : conns_) {
                        if (!c.closed && peer_gone(c.fd)) c.closed = true;
                        open += !c.closed;
                    }
                    most_open_ = std::max(most_open_.load(), open);
                    conns_.push_back({fd, {}});
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                auto n = ::read(fds[i].fd, buf, sizeof buf);
                std::lock_guard g(mutex_);
                auto& c = conns_[i - 1];
                if (n > 0) c.seen.append(buf, static_cast<std::size_t>(n));
                else c.closed = true;
            }
        }
    }

    std::uint16_t port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> most_open_{0};
    mutable std::mutex mutex_;
    std::vector<Conn> conns_;
    std::thread thread_;
};

}  // namespace velmora::test
