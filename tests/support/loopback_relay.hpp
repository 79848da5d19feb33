// A TCP relay on a loopback port of its own: each connection is joined to a
// new connection to `upstream`, one thread a direction, each direction's body
// given by the user (to look at or change what passes).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"

namespace velmora::test {

inline bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= std::size_t(got);
    }
    return true;
}

inline bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) return false;
        p += put;
        n -= std::size_t(put);
    }
    return true;
}

// Copies `from` to `to` until `from` ends, then ends `to`'s writing.
inline void relay_bytes(int from, int to) {
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || !write_all(to, buf, std::size_t(n))) break;
    }
    ::shutdown(to, SHUT_WR);
}

// A listener on a loopback port of its own. `on_accept` runs on its accept
// thread for each connection and may start the connection's threads there;
// every descriptor it is handed to keep is shut and closed at the end.
class LoopbackListener {
public:
    using OnAccept = std::function<void(LoopbackListener&, int client)>;

    explicit LoopbackListener(OnAccept on_accept) : on_accept_(std::move(on_accept)) {
        listen_ = bind_loopback(port_);
        ::listen(listen_, 32);
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackListener() {
        ::shutdown(listen_, SHUT_RDWR);
        accept_.join();
        {
            std::lock_guard g(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listen_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    void keep(int fd) {
        std::lock_guard g(mutex_);
        fds_.push_back(fd);
    }
    // From `on_accept` only.
    void spawn(std::function<void()> body) {
        std::lock_guard g(mutex_);
        threads_.emplace_back(std::move(body));
    }

private:
    void accept_loop() {
        for (;;) {
            int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            keep(client);
            on_accept_(*this, client);
        }
    }

    OnAccept on_accept_;
    std::uint16_t port_ = 0;
    int listen_ = -1;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread accept_;
};

class LoopbackRelay {
public:
    // One direction: reads `from`, writes `to`.
    using Direction = std::function<void(int from, int to)>;

    // `up` carries the client's bytes to the server, `down` the server's back.
    LoopbackRelay(std::uint16_t upstream, Direction up, Direction down)
        : upstream_(upstream), up_(std::move(up)), down_(std::move(down)),
          listener_([this](LoopbackListener& l, int client) { join(l, client); }) {}

    std::uint16_t port() const { return listener_.port(); }
    int connections() const { return connections_.load(); }

private:
    void join(LoopbackListener& l, int client) {
        int server = connect_loopback(upstream_);
        if (server < 0) {
            ::shutdown(client, SHUT_RDWR);  // no upstream: the client is told at once
            return;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        l.keep(server);
        l.spawn([this, client, server] { up_(client, server); });
        l.spawn([this, client, server] { down_(server, client); });
    }

    std::uint16_t upstream_;
    Direction up_, down_;
    std::atomic<int> connections_{0};
    LoopbackListener listener_;  // last: it ends before what its connections use
};

// A direction that passes bytes on at about `rate` bytes a second: slow
// enough for a cancel or a close to land while a transfer runs.
inline LoopbackRelay::Direction throttled(std::size_t rate) {
    return [rate](int from, int to) {
        std::uint8_t buf[16384];
        for (;;) {
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) break;
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::size_t>(n) * 1'000'000 / rate));
        }
        ::shutdown(to, SHUT_WR);
    };
}

}  // namespace velmora::test
