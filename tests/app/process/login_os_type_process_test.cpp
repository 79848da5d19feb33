// A terminal whose login names the device's operating system, on the real
// program: the login reaches its prompt and takes typing, the device keeps
// the system found, and the rest of the program goes on answering, whether
// the system is new to the device or already the one stored.
#include <nlohmann/json.hpp>

#include <fstream>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "remote/telnet_peers.hpp"
#include "sshd_device.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace login_os_type_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kPassword = "pw-Banner-6Tq";

// The message types of one kind of terminal.
struct Terminal {
    const char* name;
    int open, close, input, output, os_type;
    const char* prompt;
};
constexpr Terminal kTelnet{"telnet", 10, 11, 12, 13, 15, "tester@testhost:~$ "};
constexpr Terminal kSsh{"ssh", 20, 21, 22, 23, 25, "sshhost$ "};

class LoginOsTypeProcess : public SshdProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    }
    static json device(const std::string& id) {
        return data_of(http_call(verb::get, "/device/select/" + id));
    }
    std::size_t recognised(const std::string& id) const {
        const auto text = log();
        const std::string line = "[device] 设备[" + id + "]系统类型识别为";
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // Opens `session` on `id`, waits for its prompt, types into it, and
    // gives back the system its login named.
    int open_and_type(NodeClient& c, const Terminal& t, const std::string& session, const std::string& id) {
        c.emit(term_msg(t.open, session, json{{"deviceId", id}, {"size", term_size(24, 80)}}));
        EXPECT_TRUE(c.wait_bytes(t.output, session, t.prompt, 30s)) << t.name << " " << session << ": "
                                                                     << c.bytes(t.output, session);
        const auto os = c.wait_msg(t.os_type, session, 10s);
        EXPECT_TRUE(os) << t.name << " " << session << ": no system named";
        c.emit(term_msg(t.input, session, "echo typed-$((6*7))\r"));
        EXPECT_TRUE(c.wait_bytes(t.output, session, "typed-42", 10s)) << t.name << " " << session;
        // The routes answer at once meanwhile.
        HttpAnswer all;
        EXPECT_NO_THROW(all = http_call_with(verb::get, "/device/select_all", {}, {}, 1s)) << t.name;
        EXPECT_EQ(all.status, 200u) << t.name;
        if (!os) return 0;
        const auto& payload = (*os)["msg"]["payload"];
        return payload.is_number() ? payload.get<int>() : std::stoi(payload.get<std::string>());
    }

    // A second terminal, a new system, then the same system again on a fresh terminal.
    void check(const Terminal& t, const std::string& id) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(device(id)["os_type"], 0);
        NodeClient c(18790);
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
        const int found = open_and_type(c, t, "first", id);
        EXPECT_NE(found, 0);
        EXPECT_TRUE(eventually([&] { return device(id)["os_type"] == found; })) << device(id);
        EXPECT_EQ(recognised(id), 1u);
        // A second terminal beside the first.
        EXPECT_EQ(open_and_type(c, t, "second", id), found);
        // The system stored is the one found: nothing is written.
        EXPECT_EQ(device(id)["os_type"], found);
        EXPECT_EQ(recognised(id), 1u) << log();
        for (const std::string s : {"first", "second"}) {
            c.emit(term_msg(t.close, s));
            EXPECT_TRUE(c.wait_msg(t.close, s, 10s)) << s;
        }
    }
};

TEST_F(LoginOsTypeProcess, a_telnet_login_naming_the_system_reaches_its_prompt_and_stores_it) {
    TelnetdServer telnetd("telnet_login_linux.sh");
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(telnetd.ready());
    auto& proc = launch();
    ASSERT_TRUE(ready(proc)) << proc.output();
    json row{{"id", ""}, {"name", "telnet-box"}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
    const std::string id = data_of(http_call(verb::post, "/device/save_with_config", json{{"device", row}}.dump()))
                               ["device"]["id"];
    auto full = data_of(http_call(verb::get, "/device/" + id + "/with_config"));
    full["config_telnet"]["base"]["port"] = telnetd.port();
    full["config_telnet"]["base"]["username"] = "tester";
    full["config_telnet"]["base"]["password"] = "s3cret";
    data_of(http_call(verb::post, "/device/update_with_config", full.dump()));
    check(kTelnet, id);
}

TEST_F(LoginOsTypeProcess, an_ssh_login_naming_the_system_reaches_its_prompt_and_stores_it) {
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", kPassword);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    // The login shell prints a Linux host's banner before its prompt.
    std::ofstream(sshd.dir() / ".bash_profile")
        << "printf 'Linux sshhost 6.1.0-18-amd64 Debian GNU/Linux 12\\n'\nPS1='sshhost$ '\nHISTFILE=/dev/null\n";
    ASSERT_NO_FATAL_FAILURE(launch_trusting(sshd));
    check(kSsh, sshd_device(sshd, "ssh-box", kPassword));
}

}  // namespace login_os_type_process_test
}  // namespace velmora::test
