// Terminals of one socket that wait, on the real program: one for a free
// session to its server, one for a connect that hangs (Telnet, and SSH
// reopened on another server). The socket's other terminals, its local shell
// and a close are answered meanwhile, input typed into the waiting terminal
// included; and an open that names nothing it can open is answered on its
// session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <iostream>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "remote/telnet_peers.hpp"
#include "sshd_device.hpp"
#include "telnet_device.hpp"
#include "support/loopback_port.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace terminal_wait_process_test {

using nlohmann::json;
using boost::beast::http::verb;

// A socket held up behind a waiting terminal never answers: this is ample.
constexpr auto kAnswered = 3s;
constexpr const char* kSshPassword = "pw-Wait-8Kd";

// A loopback listener whose accept queue is full and never taken from: the
// kernel drops a further SYN, so a connect to it hangs.
class FullListener {
public:
    FullListener() : fd_(bind_loopback(port_)) {
        ::listen(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        // Connections until one stays pending: the queue is full then.
        for (int i = 0; i < 8 && !full_; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            full_ = ::poll(&p, 1, 300) == 0;
            held_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    bool full() const { return full_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int fd_;
    bool full_ = false;
    std::vector<int> held_;
};

class TerminalWaitProcess : public SshdProcessTest {
protected:
    static void open_telnet(NodeClient& c, const std::string& session, const std::string& id) {
        c.emit(term_msg(10, session, json{{"deviceId", id}, {"size", term_size(24, 80)}}));
    }
    static void open_shell(NodeClient& c, const std::string& session) {
        c.emit(term_msg(0, session, json{{"shellId", "linux.bash"}, {"size", term_size(24, 80)}}));
    }
    static std::optional<json> step(NodeClient& c, const std::string& session, int type,
                                    std::chrono::milliseconds limit = 10s) {
        return c.wait([&](const json& l) {
            return l.contains("msg") && l["msg"]["type"] == 14 && l["msg"]["session_id"] == session &&
                   l["msg"]["payload"]["step_type"] == type;
        }, limit);
    }

public:
    // The cases, each on a socket of its own.

    // Five terminals to a server that takes five, and a sixth that waits.
    void slot_wait(NodeClient& c) {
        TelnetdServer telnetd;
        ASSERT_TRUE(telnetd.ready());
        const auto id = telnet_device("five", telnetd.port());
        for (int i = 1; i <= 5; ++i) open_telnet(c, "t" + std::to_string(i), id);
        for (int i = 1; i <= 5; ++i) ASSERT_TRUE(c.wait_bytes(13, "t" + std::to_string(i), "R1# ", 30s)) << i;
        open_telnet(c, "t6", id);
        // It says what it waits for, and where it stands.
        auto waiting = step(c, "t6", 105);
        EXPECT_TRUE(waiting);
        const auto text = waiting ? (*waiting)["msg"]["payload"]["data"].get<std::string>() : "";
        EXPECT_NE(text.find("127.0.0.1:" + std::to_string(telnetd.port())), std::string::npos) << text;
        EXPECT_NE(text.find("max_sessions"), std::string::npos) << text;
        EXPECT_NE(text.find("place 1 "), std::string::npos) << text;
        c.emit(term_msg(12, "t6", "typed while it waits\r"));

        c.emit(term_msg(12, "t1", "echo first-$((3*3))\r"));
        EXPECT_TRUE(c.wait_bytes(13, "t1", "first-9", kAnswered));
        open_shell(c, "sh");
        EXPECT_TRUE(c.wait_msg(0, "sh", kAnswered));
        c.emit(term_msg(11, "t2"));
        EXPECT_TRUE(c.wait_msg(11, "t2", kAnswered));
        // The session freed goes to the sixth.
        EXPECT_TRUE(c.wait_msg(10, "t6", 10s));
        for (const std::string s : {"t1", "t3", "t4", "t5", "t6"}) {
            c.emit(term_msg(11, s));
            EXPECT_TRUE(c.wait_msg(11, s)) << s;
        }
    }

    // A terminal whose connect hangs, typed into at once, beside a local shell.
    void hung_connect(NodeClient& c) {
        FullListener listener;
        ASSERT_TRUE(listener.full());
        const auto id = telnet_device("hangs", listener.port(), 60);
        open_shell(c, "sh");
        ASSERT_TRUE(c.wait_msg(0, "sh", kAnswered));
        open_telnet(c, "h1", id);
        c.emit(term_msg(12, "h1", "typed while it connects\r"));
        c.emit(term_msg(2, "sh", "echo shell-$((5*5))\r"));
        EXPECT_TRUE(c.wait_bytes(3, "sh", "shell-25", kAnswered));
        ASSERT_TRUE(step(c, "h1", 101));
        c.emit(term_msg(11, "h1"));
        EXPECT_TRUE(c.wait_msg(11, "h1", kAnswered));
        // Given up by its own terminal: no failure step follows.
        EXPECT_FALSE(step(c, "h1", 300, 500ms));
    }

    // An SSH terminal opened again, on a server whose connect hangs, and typed into.
    void ssh_reopened(NodeClient& c) {
        // Without an sshd the other cases still run.
        if (!sshd_ || !sshd_->ok()) {
            std::cerr << "[ skipped  ] " << (sshd_ ? sshd_->why() : "no sshd") << "\n";
            return;
        }
        FullListener listener;
        ASSERT_TRUE(listener.full());
        const auto hangs = sshd_device(*sshd_, "ssh-hangs", kSshPassword);
        auto full = data_of(http_call(verb::get, "/device/" + hangs + "/with_config"));
        full["config_ssh"]["base"]["port"] = listener.port();
        full["config_ssh"]["base"]["connect_timeout_seconds"] = 60;
        data_of(http_call(verb::post, "/device/update_with_config", full.dump()));
        open_shell(c, "sh");
        ASSERT_TRUE(c.wait_msg(0, "sh", kAnswered));
        const json size = term_size(24, 80);
        c.emit(term_msg(20, "s1", json{{"deviceId", sshd_device(*sshd_, "ssh-box", kSshPassword)}, {"size", size}}));
        ASSERT_TRUE(c.wait_msg(20, "s1", 30s));
        c.emit(term_msg(20, "s1", json{{"deviceId", hangs}, {"size", size}}));
        c.emit(term_msg(22, "s1", "typed while it connects\r"));
        c.emit(term_msg(2, "sh", "echo shell-$((6*6))\r"));
        EXPECT_TRUE(c.wait_bytes(3, "sh", "shell-36", kAnswered));
        c.emit(term_msg(21, "s1"));
        EXPECT_TRUE(c.wait_msg(21, "s1", kAnswered));
    }

    // Opens that cannot start, each answered with the failure of its kind.
    void refused_opens(NodeClient& c) {
        const auto id = telnet_device("sized", 1);
        struct Refused {
            int type;
            const char* session;
            json data;
            int answer;  // 14: an open step 300 with the text; 2: the text
            std::string text;
        };
        const Refused opens[] = {
            {10, "no-device", {{"deviceId", "no-such-device"}, {"size", term_size(24, 80)}}, 14,
             "device not found for device_id: no-such-device"},
            {10, "no-size", {{"deviceId", id}}, 14, "payload invalid: missing field `size`"},
            {0, "no-shell", {{"shellId", "no-such-shell"}, {"size", term_size(24, 80)}}, 2,
             "shell not found: no-such-shell"},
        };
        for (const auto& o : opens) {
            SCOPED_TRACE(o.session);
            c.emit(term_msg(o.type, o.session, o.data));
            auto answer = c.wait_msg(o.answer, o.session, kAnswered);
            EXPECT_TRUE(answer);
            if (!answer) continue;
            const auto& payload = (*answer)["msg"]["payload"];
            if (o.answer == 14) {
                EXPECT_EQ(payload["step_type"], 300) << payload;
                EXPECT_NE(payload["data"].get<std::string>().find(o.text), std::string::npos) << payload;
            } else {
                EXPECT_NE(payload.get<std::string>().find(o.text), std::string::npos) << payload;
            }
            EXPECT_TRUE(eventually([&] { return log().find(o.text) != std::string::npos; })) << o.text;
        }
    }

    std::optional<Sshd> sshd_;
};

TEST_F(TerminalWaitProcess, a_waiting_terminal_holds_up_nothing_else_of_its_socket) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    sshd_.emplace("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", kSshPassword);
    if (sshd_->ok()) {
        ASSERT_NO_FATAL_FAILURE(launch_trusting(*sshd_));
    } else {
        ASSERT_TRUE(ready(launch()));
    }
    struct Case {
        const char* what;
        void (TerminalWaitProcess::*run)(NodeClient&);
    };
    const Case cases[] = {
        {"a sixth terminal waiting for a free session", &TerminalWaitProcess::slot_wait},
        {"a terminal whose connect hangs", &TerminalWaitProcess::hung_connect},
        {"an SSH terminal reopened on a server whose connect hangs", &TerminalWaitProcess::ssh_reopened},
        {"opens that name nothing they can open", &TerminalWaitProcess::refused_opens},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NodeClient client(18790);
        ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
        (this->*c.run)(client);
    }
}

}  // namespace terminal_wait_process_test
}  // namespace velmora::test
