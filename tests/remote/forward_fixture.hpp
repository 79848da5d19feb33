// Port forwards against a real sshd: the forward manager over the test's
// inventory and session factory, a socket that records every message the
// windows would get, loopback TCP targets and small blocking clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <list>
#include <nlohmann/json.hpp>

#include "platform/service/service_port_forward.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "platform/web/ws/ws_socket.hpp"
#include "remote/forward/forward_manager.hpp"
#include "ssh_fixture.hpp"

namespace velmora::test {

// A window: keeps the argument of every "msg" event.
class RecordingSocket : public WsSocket {
public:
    const std::string& id() const override { return id_; }
    bool connected() const override { return true; }
    void emit(std::string_view event, std::string_view data_json) const override {
        if (event != "msg") return;
        std::lock_guard g(mutex_);
        msgs_.push_back(nlohmann::json::parse(data_json));
    }
    void emit_binary(std::string_view, std::string_view, std::vector<std::string>) const override {}
    // Messages of `session`, optionally of one type.
    std::vector<nlohmann::json> of(const std::string& session, int type = -1) const {
        std::lock_guard g(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& m : msgs_) {
            if (m["session_id"] == session && (type < 0 || m["type"] == type)) out.push_back(m);
        }
        return out;
    }
    std::vector<int> types(const std::string& session) const {
        std::vector<int> out;
        for (const auto& m : of(session)) {
            if (m["type"] != 73) out.push_back(m["type"]);
        }
        return out;
    }

private:
    std::string id_ = "window-1";
    mutable std::mutex mutex_;
    mutable std::vector<nlohmann::json> msgs_;
};

// A loopback TCP target that echoes what it reads, and closes once its peer
// has finished sending. `accepted` counts connections.
class EchoServer {
public:
    EchoServer() {
        fd_ = bind_loopback(port_);
        ::listen(fd_, 4096);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                std::lock_guard g(mutex_);
                conns_.emplace_back([c] {
                    char buf[65536];
                    for (;;) {
                        auto n = ::recv(c, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        for (ssize_t off = 0; off < n;) {
                            auto w = ::send(c, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                            if (w <= 0) break;
                            off += w;
                        }
                    }
                    ::close(c);
                });
            }
        });
    }
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        std::lock_guard g(mutex_);
        for (auto& t : conns_) t.join();
    }
    std::uint16_t port() const { return port_; }
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::list<std::thread> conns_;
};

// A blocking loopback client with a receive deadline.
class Client {
public:
    explicit Client(std::uint16_t port, int timeout_ms = 10000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        for (std::size_t off = 0; off < bytes.size();) {
            auto w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += static_cast<std::size_t>(w);
        }
    }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Ends the connection with a reset.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    // Exactly `n` bytes, or fewer when the peer ended or the deadline passed.
    std::string read(std::size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            auto r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // Everything until the peer ends; `ended` tells whether it did.
    std::string read_to_end(bool* ended = nullptr) {
        std::string out;
        char buf[65536];
        for (;;) {
            auto r = ::recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                out.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            if (ended) *ended = r == 0 || errno == ECONNRESET;
            return out;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class ForwardTest : public SshTest {
protected:
    void SetUp() override {
        SshTest::SetUp();
        ws = std::make_shared<WsManager>();
        window = std::make_shared<RecordingSocket>();
        ws->join(WsManager::kAllRoom, window);
        forwards = app.require<PortForwardService>();
        manager = std::make_shared<ForwardManager>(ws, devices, configs, forwards, factory);
        app.add(manager);
    }

    entity::port_forward::Model rule(const std::string& device_id, std::int8_t kind, std::int32_t bind_port,
                                     std::int32_t target_port, bool enabled = true,
                                     std::string bind_address = "127.0.0.1") {
        entity::port_forward::Model r{};
        r.device_id = device_id;
        r.name = "rule";
        r.kind = kind;
        r.bind_address = std::move(bind_address);
        r.bind_port = bind_port;
        r.target_host = "127.0.0.1";
        r.target_port = target_port;
        r.enabled = enabled;
        return run(forwards->insert(std::move(r))).get();
    }
    std::int16_t status(const std::string& id) {
        entity::port_forward::Model r{};
        r.id = id;
        return forwards->fill_status(r).status;
    }
    // The port of the rule's last "started" message.
    int started_port(const std::string& id) {
        auto m = window->of(id, 70);
        return m.empty() ? -1 : m.back()["payload"].get<int>();
    }
    std::string failure(const std::string& id) {
        auto m = window->of(id, 72);
        return m.empty() ? std::string() : m.back()["payload"].get<std::string>();
    }

    std::shared_ptr<WsManager> ws;
    std::shared_ptr<RecordingSocket> window;
    std::shared_ptr<PortForwardService> forwards;
    std::shared_ptr<ForwardManager> manager;
};

}  // namespace velmora::test
