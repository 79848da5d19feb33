// A TCP relay on a loopback port of its own in front of a server that can be
// switched to silent: the server then seems to hang, its connections drop
// and new ones are accepted and never answered. It counts the connections it
// holds unanswered at once.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace velmora::test {

class SilentRelay {
public:
    explicit SilentRelay(std::uint16_t upstream) : upstream_(upstream), listen_(bind_loopback(port_)) {
        ::listen(listen_, 64);
        thread_ = std::thread([this] { run(); });
    }
    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;
    ~SilentRelay() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_) drop(c);
        ::close(listen_);
    }

    std::uint16_t port() const { return port_; }
    // Silent: the relayed connections drop, new ones are held unanswered.
    // Answering again: the held ones drop, new ones reach the server.
    void set_silent(bool silent) { silent_ = silent; }
    // Connections held unanswered: at most at once, and in all.
    int most_held_at_once() const { return most_held_.load(); }
    int held_in_all() const { return held_total_.load(); }

private:
    struct Conn {
        int client = -1;
        int server = -1;  // -1: held unanswered
    };

    static void drop(Conn& c) {
        if (c.client >= 0) ::close(c.client);
        if (c.server >= 0) ::close(c.server);
        c.client = c.server = -1;
    }
    static bool forward(int from, int to) {
        char buf[65536];
        const auto n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto put = ::send(to, buf + at, static_cast<std::size_t>(n - at), MSG_NOSIGNAL);
            if (put <= 0) return false;
            at += put;
        }
        return true;
    }
    void count_held() {
        const int held = static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) {
            return c.client >= 0 && c.server < 0;
        }));
        most_held_ = std::max(most_held_.load(), held);
    }

    void run() {
        bool was_silent = false;
        while (!stop_) {
            const bool silent = silent_.load();
            if (silent != was_silent) {
                // Only the connections of the other mode drop.
                for (auto& c : conns_) {
                    if ((c.server >= 0) == silent) drop(c);
                }
                was_silent = silent;
            }
            std::erase_if(conns_, [](const Conn& c) { return c.client < 0; });
            std::vector<pollfd> fds;
            for (const auto& c : conns_) {
                fds.push_back({c.client, POLLIN, 0});
                fds.push_back({c.server, POLLIN, 0});
            }
            fds.push_back({listen_, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            // Ends and bytes first: a connection closed just before the next
            // one came is not counted beside it.
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                auto& c = conns_[i];
                const bool from_client = fds[2 * i].revents & (POLLIN | POLLHUP | POLLERR);
                const bool from_server = fds[2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR);
                if (c.server < 0) {
                    char buf[4096];
                    if (from_client && ::read(c.client, buf, sizeof buf) <= 0) drop(c);
                    continue;
                }
                if ((from_client && !forward(c.client, c.server)) || (from_server && !forward(c.server, c.client))) {
                    drop(c);
                }
            }
            if (!(fds.back().revents & POLLIN)) continue;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (!silent) {
                const int server = connect_loopback(upstream_);
                if (server < 0) ::close(client);
                else conns_.push_back({client, server});
                continue;
            }
            for (auto& c : conns_) {
                if (c.client >= 0 && c.server < 0 && peer_gone(c.client)) drop(c);
            }
            conns_.push_back({client, -1});
            ++held_total_;
            count_held();
        }
    }

    std::uint16_t upstream_, port_ = 0;
    int listen_ = -1;
    std::atomic<bool> stop_{false}, silent_{false};
    std::atomic<int> most_held_{0}, held_total_{0};
    std::vector<Conn> conns_;  // the relay's thread only
    std::thread thread_;
};

}  // namespace velmora::test
