// Logins of the real program to a real sshd: a device never rides a
// connection opened with another device's credentials.
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "sshd_device.hpp"

namespace velmora::test {
namespace ssh_login_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kRight = "pw-Right-5Hq";

class SshLoginProcess : public ProcessTest {
protected:
    static json post(const std::string& path, const json& body) {
        auto a = http_call(verb::post, path, body.dump(), "application/json");
        EXPECT_EQ(a.status, 200u) << a.body;
        return json::parse(a.body, nullptr, false);
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(SshLoginProcess, ADeviceWhosePasswordIsRefusedNeverRidesAnotherDevicesLogin) {
    // Logins are logged (at the level sshd gives the session once it knows the user).
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n  LogLevel VERBOSE\n", kRight);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    // The host key trusted, written while the program is down.
    auto* proc = &launch();
    ASSERT_TRUE(ready(*proc)) << proc->output();
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(15s)) << proc->output();
    trust_sshd_key(data, sshd);
    proc = &launch();
    ASSERT_TRUE(ready(*proc)) << proc->output();

    // Same host, port and user; only the password differs.
    const std::string good = sshd_device(sshd, "good", kRight);
    const std::string bad = sshd_device(sshd, "bad", "pw-Wrong-8Zt");
    const std::string twin = sshd_device(sshd, "twin", kRight);
    const auto log = [&] { return sshd_read_file(sshd.dir() / "sshd.log"); };

    ASSERT_EQ(post("/ssh/shell/open", {{"sessionId", "s-good"}, {"deviceId", good}})["code"], 200);
    const auto refused = post("/ssh/shell/open", {{"sessionId", "s-bad"}, {"deviceId", bad}});
    EXPECT_EQ(refused["code"], 500) << "the wrong password ran over the good device's login: " << refused;
    EXPECT_TRUE(eventually([&] { return count(log(), "Failed password for ") >= 1; })) << log();
    EXPECT_NE(post("/ssh/shell/exec", {{"sessionId", "s-bad"}, {"command", "echo ran"}, {"execTimeoutSeconds", 10}})
                  ["code"],
              200);

    // Equal credentials still share the one login.
    ASSERT_EQ(post("/ssh/shell/open", {{"sessionId", "s-twin"}, {"deviceId", twin}})["code"], 200);
    const auto ran = post("/ssh/shell/exec", {{"sessionId", "s-twin"}, {"command", "echo ran"}, {"execTimeoutSeconds", 10}});
    EXPECT_EQ(ran["data"]["output"], "ran\n") << ran;
    EXPECT_EQ(count(log(), "Accepted password for "), 1u) << log();
}

}  // namespace
}  // namespace velmora::test
