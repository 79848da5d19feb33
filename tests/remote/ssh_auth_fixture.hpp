// Peers and a prompt answerer for the authentication tests: the scripted
// asyncssh server, ssh-agent with ssh-add, and a fake agent socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "ssh_fixture.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

inline std::string run_capture_line(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// "SHA256:..." of a public key file, as ssh-keygen prints it.
inline std::string key_sha256(const std::filesystem::path& pub) {
    auto out = run_capture_line("ssh-keygen -l -E sha256 -f '" + pub.string() + "'");
    auto start = out.find("SHA256:");
    if (start == std::string::npos) return {};
    return out.substr(start, out.find(' ', start) - start);
}

// The scripted server of tests/peers/ssh_auth_peer.py.
class AuthPeer {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    explicit AuthPeer(const nlohmann::json& config) {
        if (std::system((std::string(kPython) + " -c 'import asyncssh' >/dev/null 2>&1").c_str()) != 0) {
            why_ = "python3-asyncssh is not installed";
            return;
        }
        auto script = (std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "ssh_auth_peer.py").string();
        log_ = "/tmp/velmora-auth-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log";
        peer_ = std::make_unique<ProcessPeer>(std::vector<std::string>{kPython, script, config.dump()}, log_);
        auto line = peer_->first_line(std::chrono::seconds(20));
        if (line.rfind("PORT ", 0) != 0) {
            why_ = "the asyncssh peer did not start: " + sshd_read_file(log_);
            return;
        }
        auto space = line.find(' ', 5);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5, space - 5)));
        if (space != std::string::npos) sha256_ = line.substr(space + 1);
    }
    ~AuthPeer() {
        peer_.reset();
        if (!log_.empty()) std::filesystem::remove(log_);
    }
    bool ok() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }
    const std::string& sha256() const { return sha256_; }
    // Lines "AUTH <method> <True|False>" of the attempts the server saw.
    std::string log() const { return sshd_read_file(log_); }

private:
    static std::atomic<int>& counter() {
        static std::atomic<int> n{0};
        return n;
    }
    std::unique_ptr<ProcessPeer> peer_;
    std::string log_, why_, sha256_;
    std::uint16_t port_ = 0;
};

// ssh-agent on a socket of its own; SSH_AUTH_SOCK points at it while alive.
class Agent {
public:
    Agent() {
        char tmpl[] = "/tmp/velmora-agent-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        sock_ = dir_ / "agent.sock";
        peer_ = std::make_unique<ProcessPeer>(std::vector<std::string>{"ssh-agent", "-D", "-a", sock_.string()});
        for (int i = 0; i < 200 && !std::filesystem::exists(sock_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (const char* old = std::getenv("SSH_AUTH_SOCK")) saved_ = old;
        ::setenv("SSH_AUTH_SOCK", sock_.c_str(), 1);
    }
    ~Agent() {
        peer_.reset();
        if (saved_) {
            ::setenv("SSH_AUTH_SOCK", saved_->c_str(), 1);
        } else {
            ::unsetenv("SSH_AUTH_SOCK");
        }
        std::filesystem::remove_all(dir_);
    }
    bool ok() const { return std::filesystem::exists(sock_); }
    bool add(const std::filesystem::path& key) {
        auto cmd = "SSH_AUTH_SOCK='" + sock_.string() + "' ssh-add '" + key.string() + "' >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_, sock_;
    std::unique_ptr<ProcessPeer> peer_;
    std::optional<std::string> saved_;
};

// An agent socket that answers the identities request with fixed bytes (or
// never), for agents that misbehave.
class FakeAgent {
public:
    // `answer` is sent as is after the request; nullopt: never answer.
    explicit FakeAgent(std::optional<std::string> answer) : answer_(std::move(answer)) {
        char tmpl[] = "/tmp/velmora-fake-agent-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        auto path = (dir_ / "agent.sock").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        if (const char* old = std::getenv("SSH_AUTH_SOCK")) saved_ = old;
        ::setenv("SSH_AUTH_SOCK", path.c_str(), 1);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char req[5];
            std::size_t got = 0;
            while (got < sizeof req) {
                auto n = ::read(c, req + got, sizeof req - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (answer_) {
                std::size_t sent = 0;
                while (sent < answer_->size()) {
                    auto n = ::write(c, answer_->data() + sent, answer_->size() - sent);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            } else {
                // Silent until the client goes away.
                char sink;
                while (::read(c, &sink, 1) > 0) {
                }
            }
            ::close(c);
        });
    }
    ~FakeAgent() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
        if (saved_) {
            ::setenv("SSH_AUTH_SOCK", saved_->c_str(), 1);
        } else {
            ::unsetenv("SSH_AUTH_SOCK");
        }
        std::filesystem::remove_all(dir_);
    }

private:
    std::optional<std::string> answer_;
    std::filesystem::path dir_;
    int fd_ = -1;
    std::thread thread_;
    std::optional<std::string> saved_;
};

// A framed agent answer: length, then the body.
inline std::string agent_frame(const std::string& body, std::optional<std::uint32_t> length = std::nullopt) {
    std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    return out + body;
}

class SshAuthTest : public SshTest {
protected:
    // What the "user" does at a prompt: changes the profile, then answers.
    using Handler = std::function<std::optional<SshAuthAnswer>(const OpenSshStep&, entity::config_ssh::Model&)>;

    struct Open {
        std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
        std::string error;
        std::vector<std::uint16_t> prompts() {
            std::vector<std::uint16_t> out;
            for (auto c : log->codes()) {
                if (c >= 210 && c <= 222 && c != 220) out.push_back(c);
            }
            return out;
        }
        bool ok() const { return error == "no error"; }
    };

    // Opens `device_id` once; host-key prompts are trusted once, the others
    // go to `handler`.
    Open open(const std::string& device_id, Handler handler, std::uint8_t mode = 0) {
        Open out;
        auto ctx = context(device_id);
        auto f = factory;
        auto log = out.log;
        SshOpenCallback::Sink<EventSshShellProbe> sink =
            [log, f, ctx, handler](EventSshShellProbe ev) -> boost::asio::awaitable<void> {
            {
                std::lock_guard g(log->mutex);
                log->steps.push_back(ev.step);
            }
            auto code = ev.step.step_type;
            if (code < 210 || code > 222 || !ev.step.data) co_return;
            std::string id = ev.step.data->raw().value("request_id", "");
            std::optional<SshAuthAnswer> answer;
            if (code == 220) {
                answer = SshAuthAnswer::HostFingerprintTrustOnce;
            } else if (handler) {
                auto w = ctx->config.write();
                answer = handler(ev.step, *w);
            }
            if (answer) co_await f->notify_auth_updated(id, *answer);
        };
        auto cb = SshOpenCallback::make<EventSshShellProbe>("auth-open", sink, mode);
        out.error = open_error(ctx, cb, 0);
        return out;
    }

    // A device of `user` on `port`; the profile is then shaped by `shape`.
    std::string auth_device(std::uint16_t port, const std::string& user,
                            std::function<void(entity::config_ssh::Model&)> shape = {}) {
        DeviceSetup setup;
        setup.port = port;
        setup.user = user;
        auto id = device(setup);
        if (shape) {
            auto c = configs->get_by_device_id(id);
            auto w = c->write();
            shape(*w);
        }
        return id;
    }

    void trust_peer(const AuthPeer& peer) {
        run_async(known->upsert_trusted("127.0.0.1", peer.port(), "ssh-ed25519", peer.sha256()));
    }
    static float progress_of(StepLog& log, std::uint16_t code, int nth = 0) {
        std::lock_guard g(log.mutex);
        for (auto& s : log.steps) {
            if (s.step_type == code && nth-- == 0) return s.progress;
        }
        return -1;
    }

    static void set_password(entity::config_ssh::Model& m, std::optional<std::string> password) {
        auto base = entity::get_base(m);
        base.password = std::move(password);
        m.base = entity::encode_term_base(base);
    }

    std::string key_pair_with(const std::string& private_key, std::optional<std::string> certificate = {}) {
        entity::config_key_pair::Model m;
        m.name = "test key";
        m.private_key = private_key;
        m.certificate = std::move(certificate);
        return run(pairs->insert(std::move(m))).read()->id;
    }
};

#define REQUIRE_PEER(p) \
    if (!(p).ok()) GTEST_SKIP() << "peer cannot run here: " << (p).why()

}  // namespace velmora::test
