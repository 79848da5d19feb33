// Logins of the real program to a real sshd: a device never rides a
// connection opened with another device's credentials, and a monitoring run
// on a device whose host key nobody trusted yet says how to trust it.
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "sshd_device.hpp"
#include "support/mute_peer.hpp"

namespace velmora::test {
namespace ssh_login_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kRight = "pw-Right-5Hq";

class SshLoginProcess : public SshdProcessTest {
protected:
    static json post(const std::string& path, const json& body) {
        auto a = http_call(verb::post, path, body.dump(), "application/json");
        EXPECT_EQ(a.status, 200u) << a.body;
        return json::parse(a.body, nullptr, false);
    }
    // A disabled SSH script indicator ("echo 1") on the only monitored device; its link's id.
    static std::string script_indicator() {
        const std::string jd = json::parse(http_call(verb::get, "/job_device/select_all").body)["data"][0]["id"];
        json indicator = {{"id", ""}, {"name", "uptime"}, {"sort", 0}, {"enabled", false}, {"protocol", 1},
                          {"arg", {{"unit", ""}, {"value", "echo 1"},
                                   {"template", {{"id", "ssh-script"}, {"argType", 1},
                                                 {"labelI18n", "job.indicator.arg.ssh.script"}, {"protocol", 1}}}}},
                          {"is_default", false}, {"parser_type", 1}, {"parse_expr", ""}, {"display_unit", 0},
                          {"alert_enabled", false}, {"alert_ai_on", 0}, {"alert_rule_op", 0}, {"alert_threshold", ""},
                          {"transform_expr", ""}, {"alert_sensitivity", 1}};
        const auto link = post("/job_indicator/save_with_job",
                               json{{"interval_secs", 3600}, {"job_device_id", jd}, {"job_indicator", indicator}})["data"];
        return link["id"];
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
    ASSERT_NO_FATAL_FAILURE(launch_trusting(sshd));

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

TEST_F(SshLoginProcess, AMonitoringRunOnAnUntrustedHostKeySaysHowToTrustIt) {
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", kRight);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    auto& proc = launch();
    ASSERT_TRUE(ready(proc)) << proc.output();
    const std::string id = sshd_device(sshd, "fresh", kRight);
    EXPECT_EQ(post("/job_device/save_batch", json::array({id}))["data"], 1);
    const auto sample = post("/job_device_2_indicator/run_once/" + script_indicator(), json::object());
    ASSERT_EQ(sample["data"].size(), 1u) << sample;
    EXPECT_EQ(sample["data"][0]["success"], false);
    const std::string error = sample["data"][0]["error"];
    const auto report = json::parse(error.substr(error.find('{')), nullptr, false);
    ASSERT_TRUE(report.is_object()) << error;
    EXPECT_NE(report["message"].get<std::string>().find("key " + sshd.host_sha256() + " is not trusted"),
              std::string::npos)
        << report;
    EXPECT_EQ(report["hint"],
              "The server's host key is not trusted yet; open a terminal (or the file manager) of this device once "
              "to check the key and trust it");
}

// Terminals and an indicator of one device sharing its login, on a server
// that accepts and never answers, each asking again as soon as its open
// failed: one login attempt at a time reaches the server.
TEST_F(SshLoginProcess, ASilentSharedLoginIsTriedOnceAtATimeByTerminalsAndIndicatorsAlike) {
    MutePeer peer;
    auto& proc = launch();
    ASSERT_TRUE(ready(proc)) << proc.output();
    json device{{"id", ""}, {"name", "silent"}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
    const std::string id = post("/device/save_with_config", json{{"device", device}})["data"]["device"]["id"];
    auto full = json::parse(http_call(verb::get, "/device/" + id + "/with_config").body)["data"];
    full["config_ssh"]["base"]["port"] = peer.port();
    full["config_ssh"]["base"]["username"] = "nobody";
    full["config_ssh"]["base"]["password"] = kRight;
    full["config_ssh"]["preferred_auth_method"] = 1;
    full["config_ssh"]["share_session"] = true;
    ASSERT_EQ(post("/device/update_with_config", full)["code"], 200);
    ASSERT_EQ(post("/job_device/save_batch", json::array({id}))["data"], 1);
    const std::string indicator = script_indicator();

    std::atomic<bool> stop{false};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&, t] {
            for (int n = 0; !stop; ++n) {
                // The last asker is the indicator, the others terminals.
                const bool terminal = t < 3;
                const std::string path =
                    terminal ? "/ssh/shell/open" : "/job_device_2_indicator/run_once/" + indicator;
                const json body = terminal ? json{{"sessionId", "s-" + std::to_string(t) + "-" + std::to_string(n)},
                                                  {"deviceId", id}}
                                           : json::object();
                try {
                    unanswered += http_call_with(verb::post, path, body.dump(), {}, 60s).status != 200;
                } catch (const std::exception&) {
                    ++unanswered;
                }
            }
        });
    }
    // Three failed logins, each handing the turn on.
    EXPECT_TRUE(eventually([&] { return peer.count("SSH-2.0") >= 3; }, 60s));
    stop = true;
    for (auto& t : askers) t.join();
    EXPECT_EQ(peer.most_open_at_once(), 1) << peer.count("") << " connections in all";
    EXPECT_EQ(unanswered.load(), 0);
}

}  // namespace
}  // namespace velmora::test
