// Web and TLS peers started by the probe tests: nginx with a few fixed
// answers, and a listener that accepts and never says a word.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/process_peer.hpp"

namespace velmora::test {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

inline bool wait_accepting(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// nginx on loopback: /ok 200, /missing 404, /down 503, /moved 302 to /ok,
// /gone 302 to /missing, /loop redirects to itself, /big 200 with a body larger than any buffer.
class NginxPeer {
public:
    explicit NginxPeer(const std::filesystem::path& dir) : dir_(dir / "nginx") {
        std::filesystem::create_directories(dir_);
        port_ = free_port();
        const std::string d = dir_.string();
        std::ofstream(dir_ / "big") << std::string(4 << 20, 'x');
        std::ofstream(dir_ / "nginx.conf")
            << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "daemon off;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << d << ";\n proxy_temp_path " << d << ";\n fastcgi_temp_path " << d
            << ";\n uwsgi_temp_path " << d << ";\n scgi_temp_path " << d << ";\n"
            << " server {\n  listen 127.0.0.1:" << port_ << ";\n  root " << d << ";\n"
            << "  location = /ok { return 200 \"ok\\n\"; }\n"
            << "  location = /missing { return 404; }\n"
            << "  location = /down { return 503; }\n"
            << "  location = /moved { return 302 /ok; }\n"
            << "  location = /gone { return 302 /missing; }\n"
            << "  location = /loop { return 302 /loop; }\n"
            << "  location = /big { default_type application/octet-stream; }\n"
            << " }\n}\n";
        peer_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
        ready_ = peer_->started() && wait_accepting(port_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProcessPeer> peer_;
    bool ready_ = false;
};

// A listening socket nobody accepts on: connects complete in the kernel and
// then nothing is ever said.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 64);
    }
    ~SilentPeer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace velmora::test
