// Loopback ports of the tests' peers: a free one to hand a peer, and whether
// (or once) something accepts on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace velmora::test {

// A listening-capable TCP socket bound to 127.0.0.1 on a kernel-chosen port;
// `port` receives the port. The caller owns the descriptor.
inline int bind_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Whether this host has an IPv6 loopback address to listen on.
inline bool ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// A socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether the other side of a connection has closed it, without waiting;
// unread bytes stay for the reader.
inline bool peer_gone(int fd) {
    char b;
    const auto n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A loopback port where connects are refused for as long as this lives: it
// stays bound without listening, so no peer of a test running beside this
// one can take it (a port freed at once can be handed to the next bind).
class ClosedPort {
public:
    ClosedPort() : fd_(bind_loopback(port_)) {}
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ~ClosedPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int fd_;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port));
    return port;
}

inline bool port_accepts(std::uint16_t port, const char* address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Polls until something accepts on `port`, for at most `limit`.
inline bool wait_accepting(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5),
                           std::chrono::milliseconds step = std::chrono::milliseconds(25),
                           const char* address = "127.0.0.1") {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (port_accepts(port, address)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

// Runs a shell command and returns its standard output.
inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace velmora::test
