// Telnet peers of the tests: the real inetutils telnetd behind socat with a
// scripted login program, and a small scripted TCP peer for negotiation
// cases that a real server does not play.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

// telnetd on a free loopback port; each connection runs a login program of
// tests/peers: telnet_login.sh by default (user "tester", password "s3cret",
// then a shell with the prompt "R1# "), or telnet_login_linux.sh (the same
// user, a Linux host's banner and a "$ " prompt).
class TelnetdServer {
public:
    static constexpr const char* kTelnetd = "/usr/sbin/telnetd";
    static bool available() { return std::filesystem::exists(kTelnetd) && std::filesystem::exists("/usr/bin/socat"); }

    explicit TelnetdServer(const std::string& login = "telnet_login.sh") {
        if (!available()) return;
        const auto script = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / login;
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            port_ = free_port();
            std::vector<std::string> args = {
                "socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,fork,reuseaddr,backlog=64",
                "EXEC:" + std::string(kTelnetd) + " -h -E " + script.string() + ",nofork"};
            peer_ = std::make_unique<ProcessPeer>(std::move(args));
            ready_ = peer_->started() && wait_accepting(port_, std::chrono::seconds(5), std::chrono::milliseconds(20));
            // The port may have gone to a test beside this one after it was
            // found free: then that test's listener answered and socat,
            // refused its bind, has exited.
            if (ready_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ready_ = peer_->running();
            }
            if (!ready_) stop();
        }
    }
    ~TelnetdServer() { stop(); }
    void stop() { peer_.reset(); }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<ProcessPeer> peer_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// One accepted connection of a scripted peer, with blocking helpers.
class PeerConn {
public:
    explicit PeerConn(int fd) : fd_(fd) {}
    void send(const std::string& bytes) const {
        std::size_t off = 0;
        while (off < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // Reads until `pred` holds for everything received so far, or `limit`.
    bool read_until(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!pred(received)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return pred(received);
            received.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return read_until([&](const std::string& r) { return r.find(needle) != std::string::npos; }, limit);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string received;

private:
    int fd_;
};

// Accepts connections on a free loopback port and runs `script` on each, in
// its own thread.
class ScriptedPeer {
public:
    using Script = std::function<void(PeerConn&)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_fd_, 16);
        acceptor_ = std::thread([this] {
            for (;;) {
                pollfd p{listen_fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) {
                    if (stopping_) return;
                    continue;
                }
                int fd = ::accept(listen_fd_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard g(mutex_);
                workers_.emplace_back([this, fd] {
                    PeerConn conn(fd);
                    script_(conn);
                    conn.close();
                });
                ++accepted_;
            }
        });
    }
    ~ScriptedPeer() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listen_fd_);
        std::lock_guard g(mutex_);
        for (auto& w : workers_) w.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    Script script_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace velmora::test
