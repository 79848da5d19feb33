// Peers for the RDP connection tests: a recorder of open steps that answers
// prompts through the gate, a scripted server that answers the X.224 request
// and then stays silent, and a proxy in front of xrdp that can rewrite or
// add server frames (standard security at the low level is plaintext from
// the server, so its PDUs can be changed on the way).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/rdp/core/mcs.hpp"
#include "remote/rdp/auth_gate.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "support/loopback_port.hpp"

// A namespace of their own: the Telnet tests' peers share this binary.
namespace velmora::test::rdp_peers {

using rdp::Bytes;

struct StepRecorder {
    std::mutex mutex;
    std::vector<OpenRdpStep> steps;
    std::shared_ptr<rdp::PendingAnswers> pending = std::make_shared<rdp::PendingAnswers>();
    // The answer for a prompt step (nothing: leave it pending).
    std::function<std::optional<SshAuthAnswer>(const OpenRdpStep&)> answer;

    rdp::OpenStepSink sink() {
        return [this](OpenRdpStep s) -> rdp::Task<void> {
            {
                std::lock_guard g(mutex);
                steps.push_back(s);
            }
            std::optional<SshAuthAnswer> a;
            if (answer && s.step_type >= 200 && s.step_type < 300) a = answer(s);
            if (a) pending->deliver(s.data->raw().at("request_id").get<std::string>(), *a);
            co_return;
        };
    }
    std::vector<std::uint16_t> codes() {
        std::lock_guard g(mutex);
        std::vector<std::uint16_t> out;
        for (auto& s : steps) out.push_back(s.step_type);
        return out;
    }
    std::optional<OpenRdpStep> find(std::uint16_t code) {
        std::lock_guard g(mutex);
        for (auto& s : steps)
            if (s.step_type == code) return s;
        return std::nullopt;
    }
    void clear() {
        std::lock_guard g(mutex);
        steps.clear();
    }
};

inline bool read_full(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

inline void write_full(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += std::size_t(r);
    }
}

// One TPKT or fast-path frame from `fd`; nothing at end of stream.
inline std::optional<Bytes> read_server_frame(int fd) {
    Bytes head(2);
    if (!read_full(fd, head.data(), 2)) return std::nullopt;
    std::size_t len = 0;
    if (head[0] == 3) {
        head.resize(4);
        if (!read_full(fd, head.data() + 2, 2)) return std::nullopt;
        len = (std::size_t(head[2]) << 8) | head[3];
    } else if (head[1] & 0x80) {
        head.resize(3);
        if (!read_full(fd, head.data() + 2, 1)) return std::nullopt;
        len = (std::size_t(head[1] & 0x7F) << 8) | head[2];
    } else {
        len = head[1];
    }
    if (len < head.size()) return std::nullopt;
    Bytes frame = head;
    frame.resize(len);
    if (!read_full(fd, frame.data() + head.size(), len - head.size())) return std::nullopt;
    return frame;
}

// Accepts one connection after another; answers the first TPKT of each with
// `reply`, then reads and drops whatever comes until the client goes.
class ScriptedPeer {
public:
    explicit ScriptedPeer(Bytes reply) : reply_(std::move(reply)) {
        fd_ = bind_loopback(port_);
        ::listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // What the clients sent after the reply (a TLS ClientHello, say).
    Bytes received() {
        std::lock_guard g(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (read_server_frame(c)) write_full(c, reply_);
            std::uint8_t sink[4096];
            while (!stop_) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 100) <= 0) continue;
                ssize_t n = ::recv(c, sink, sizeof sink, 0);
                if (n <= 0) break;
                std::lock_guard g(mutex_);
                received_.insert(received_.end(), sink, sink + n);
            }
            ::close(c);
        }
    }
    Bytes reply_;
    std::mutex mutex_;
    Bytes received_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Forwards one client at a time to `upstream`. The first `parsed` server
// frames go through `rewrite` (index, frame) -> frames to send in its place;
// later bytes pass unchanged (TLS records after the negotiation, say).
class RdpProxy {
public:
    using Rewrite = std::function<std::vector<Bytes>(std::size_t, Bytes)>;
    RdpProxy(std::uint16_t upstream, Rewrite rewrite, std::size_t parsed = SIZE_MAX)
        : upstream_(upstream), rewrite_(std::move(rewrite)), parsed_(parsed) {
        fd_ = bind_loopback(port_);
        ::listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~RdpProxy() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            int s = velmora::test::connect_loopback(upstream_);
            if (s < 0) {
                ::close(c);
                continue;
            }
            pump(c, s);
            ::close(s);
            ::close(c);
        }
    }
    void pump(int c, int s) {
        std::size_t index = 0;
        std::uint8_t buf[16384];
        while (!stop_) {
            pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) continue;
            if (fds[0].revents) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return;
                write_full(s, Bytes(buf, buf + n));
            }
            if (fds[1].revents) {
                if (index < parsed_) {
                    auto frame = read_server_frame(s);
                    if (!frame) return;
                    for (auto& out : rewrite_(index++, std::move(*frame))) write_full(c, out);
                } else {
                    ssize_t n = ::recv(s, buf, sizeof buf, 0);
                    if (n <= 0) return;
                    write_full(c, Bytes(buf, buf + n));
                }
            }
        }
    }
    std::uint16_t upstream_;
    Rewrite rewrite_;
    std::size_t parsed_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An X.224 Connection Confirm with a negotiation response (type 2) or failure (type 3).
inline Bytes connection_confirm(std::uint8_t type, std::uint32_t value) {
    return {0x03, 0x00, 0x00, 0x13, 0x0E, 0xD0, 0x00, 0x00, 0x12, 0x34, 0x00, type, 0x00, 0x08, 0x00,
            std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

// A Send Data Indication from the server on `channel`.
inline Bytes send_data_indication(std::uint16_t channel, const Bytes& data) {
    Bytes pdu = {0x68, 0x00, 0x01, std::uint8_t(channel >> 8), std::uint8_t(channel), 0x70};
    if (data.size() < 0x80) {
        pdu.push_back(std::uint8_t(data.size()));
    } else {
        pdu.push_back(std::uint8_t(0x80 | (data.size() >> 8)));
        pdu.push_back(std::uint8_t(data.size()));
    }
    pdu.insert(pdu.end(), data.begin(), data.end());
    return rdp::wrap_x224_data(pdu);
}

}  // namespace velmora::test::rdp_peers
