// Terminals given up, on the real program. A close is answered at once in
// every state of its session (connecting to a server that never speaks,
// opened twice, at the host-key question) and ends what the session waited
// for: nothing connects after it. An SSH session opened again and again
// while its first connect hangs, its socket then gone, leaves no connection
// behind. A line typed right after a Telnet open waits for the automatic
// login and runs in the shell.
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "rdp_device.hpp"
#include "remote/telnet_peers.hpp"
#include "sshd_device.hpp"
#include "support/loopback_relay.hpp"
#include "support/mute_peer.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"
#include "telnet_device.hpp"

namespace velmora::test {
namespace session_cancel_process_test {

using nlohmann::json;
using boost::beast::http::verb;

// A close answered at once: ample.
constexpr auto kAnswered = 1s;
constexpr const char* kSshPassword = "pw-Cancel-3Qz";

enum Kind { ssh, telnet, rdp };
struct Types {
    int open, close, step, first_failure;
};
constexpr Types kTypes[] = {{20, 21, 24, 500}, {10, 11, 14, 300}, {80, 81, 84, 300}};
constexpr const char* kNames[] = {"ssh", "telnet", "rdp"};

// Established TCP connections of this network namespace whose local end (or,
// with `far`, other end) is at `port`.
int established(std::uint16_t port, bool far) {
    int n = 0;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto& end = far ? remote : local;
        if (state == "01" && std::stoul(end.substr(end.find(':') + 1), nullptr, 16) == port) ++n;
    }
    return n;
}

class SessionCancelProcess : public SshdProcessTest {
protected:
    std::string device_on(Kind kind, std::uint16_t port) {
        const auto name = std::string(kNames[kind]) + "-" + std::to_string(++devices_);
        switch (kind) {
            case ssh: return sshd_device(*sshd_, name, kSshPassword, port);
            case telnet: return telnet_device(name, port);
            case rdp:
                return data_of(http_call(verb::post, "/device/save_with_config",
                                         rdp_device_body(name, port, 1, true).dump()))["device"]["id"];
        }
        return {};
    }
    static void open(NodeClient& c, Kind kind, const std::string& session, const std::string& id) {
        auto size = term_size(24, 80);
        // A desktop is sized in pixels.
        if (kind == rdp) size.update({{"pixel_width", 800}, {"pixel_height", 600}});
        c.emit(term_msg(kTypes[kind].open, session, json{{"deviceId", id}, {"size", size}}));
    }
    // Closes `session`: answered at once, once, and with no failure before it.
    static void close_answered(NodeClient& c, Kind kind, const std::string& session) {
        c.emit(term_msg(kTypes[kind].close, session));
        EXPECT_TRUE(c.wait_msg(kTypes[kind].close, session, kAnswered));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(c.payloads(kTypes[kind].close, session).size(), 1u);
        for (const auto& step : c.payloads(kTypes[kind].step, session)) {
            if (step.is_object()) EXPECT_LT(step["step_type"].get<int>(), kTypes[kind].first_failure) << step;
        }
    }

public:
    // The cases, each on a socket of its own.

    // `n` opens of one session to a server that accepts and never speaks,
    // closed a second later.
    void silent_server(std::optional<NodeClient>& c, Kind kind, int n) {
        MutePeer silent;
        const auto id = device_on(kind, silent.port());
        const std::string session = "quiet";
        for (int i = 0; i < n; ++i) open(*c, kind, session, id);
        ASSERT_TRUE(eventually([&] { return silent.count("") >= 1; })) << json(c->lines()).dump();
        std::this_thread::sleep_for(1s);
        close_answered(*c, kind, session);
        // What it waited for ends with it, and nothing connects after it.
        const auto made = silent.count("");
        EXPECT_TRUE(eventually([&] { return silent.count("", true) == 0; }, 3s));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(silent.count(""), made);
    }

    // One SSH session opened `n` times while the first connect hangs (the
    // relay holds it); then its socket goes.
    void reopened_then_gone(std::optional<NodeClient>& c, Kind, int n) {
        const auto id = device_on(ssh, relay_->port());
        hold_next_ = true;
        const int before = relay_->connections();
        open(*c, ssh, "again", id);
        ASSERT_TRUE(eventually([&] { return relay_->connections() > before; }));
        for (int i = 1; i < n; ++i) open(*c, ssh, "again", id);
        // The last open does not wait behind the ones it replaced.
        if (n > 1) EXPECT_TRUE(c->wait_msg(20, "again", 15s)) << json(c->lines()).dump();
        c.reset();
        // Neither at the program's end nor at the sshd's, now or a little later.
        const auto none = [&] { return established(relay_->port(), true) == 0 && established(sshd_->port(), false) == 0; };
        EXPECT_TRUE(eventually(none, 10s));
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(none()) << established(relay_->port(), true) << " to the relay, "
                            << established(sshd_->port(), false) << " at the sshd";
    }

    // An SSH open of a host whose key is not trusted, closed at the question.
    void host_key_question(std::optional<NodeClient>& c, Kind, int) {
        LoopbackRelay untrusted(sshd_->port(), relay_bytes, relay_bytes);
        const auto id = device_on(ssh, untrusted.port());
        open(*c, ssh, "asked", id);
        ASSERT_TRUE(c->wait([](const json& l) {
            return l.contains("msg") && l["msg"]["type"] == 24 && l["msg"]["session_id"] == "asked" &&
                   l["msg"]["payload"]["step_type"] == 220;
        }, 15s));
        close_answered(*c, ssh, "asked");
        EXPECT_TRUE(eventually([&] { return established(untrusted.port(), true) == 0; }));
    }

    // A line typed right after a Telnet open, before its automatic login.
    void typed_before_login(std::optional<NodeClient>& c, Kind, int) {
        TelnetdServer telnetd;
        ASSERT_TRUE(telnetd.ready());
        const auto id = telnet_device("login", telnetd.port());
        c->emit_together({term_msg(10, "typed", json{{"deviceId", id}, {"size", term_size(24, 80)}}),
                          term_msg(12, "typed", "echo typed-$((6*7))\r")});
        // The login program got the profile's user and password: the shell
        // came, and the line ran in it.
        ASSERT_TRUE(c->wait_bytes(13, "typed", "typed-42", 20s)) << c->bytes(13, "typed");
        const auto out = c->bytes(13, "typed");
        EXPECT_EQ(out.find("Login incorrect"), std::string::npos) << out;
        EXPECT_LT(out.find("R1# "), out.find("typed-42")) << out;
        close_answered(*c, telnet, "typed");
    }

    std::optional<Sshd> sshd_;
    int devices_ = 0;
    // The relay in front of the sshd: with `hold_next_`, the next connection
    // it takes never hears the server.
    std::atomic<bool> hold_next_{false};
    std::optional<LoopbackRelay> relay_;
};

TEST_F(SessionCancelProcess, a_session_given_up_ends_at_once_and_nothing_of_it_outlives_its_socket) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    sshd_.emplace("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", kSshPassword);
    if (!sshd_->ok()) GTEST_SKIP() << sshd_->why();
    relay_.emplace(sshd_->port(), relay_bytes, [this](int from, int to) {
        if (!hold_next_.exchange(false)) return relay_bytes(from, to);
        char buf[4096];
        while (::read(from, buf, sizeof buf) > 0) {
        }
        ::shutdown(to, SHUT_WR);
    });
    ASSERT_NO_FATAL_FAILURE(launch_trusting(*sshd_, {relay_->port()}));
    using F = SessionCancelProcess;
    struct Case {
        const char* what;
        void (F::*run)(std::optional<NodeClient>&, Kind, int);
        Kind kind;
        int n;
    };
    const Case cases[] = {
        {"an SSH open to a silent server", &F::silent_server, ssh, 1},
        {"an SSH session opened twice to a silent server", &F::silent_server, ssh, 2},
        {"a Telnet open to a silent server", &F::silent_server, telnet, 1},
        {"a Telnet session opened twice to a silent server", &F::silent_server, telnet, 2},
        {"a remote desktop open to a silent server", &F::silent_server, rdp, 1},
        {"a remote desktop opened twice to a silent server", &F::silent_server, rdp, 2},
        {"an SSH session opened once while its connect hangs, then its socket gone", &F::reopened_then_gone, ssh, 1},
        {"... opened twice", &F::reopened_then_gone, ssh, 2},
        {"... three times", &F::reopened_then_gone, ssh, 3},
        {"... four times", &F::reopened_then_gone, ssh, 4},
        {"an SSH close at the host-key question", &F::host_key_question, ssh, 0},
        {"a line typed right after a Telnet open", &F::typed_before_login, telnet, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<NodeClient> client(std::in_place, 18790);
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
        (this->*c.run)(client, c.kind, c.n);
    }
}

}  // namespace session_cancel_process_test
}  // namespace velmora::test
