// The Telnet command collector and its pool against the real telnetd of the
// Telnet tests and a scripted peer that closes mid-login.
#include "command_fixture.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet_peers.hpp"

namespace velmora::test {
namespace telnet_collector_test {

using nlohmann::json;
using telnet::TelnetSessionGate;

#define REQUIRE_TELNETD(s)                                                                                  \
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)"; \
    if (!(s).ready()) GTEST_SKIP() << "telnetd behind socat could not start"

class TelnetCollectorApi : public CommandApi {
protected:
    std::string gate_key(std::uint16_t port) { return TelnetSessionGate::key("127.0.0.1", port); }
    std::string pool_key(std::uint16_t port, const std::string& user = "tester") {
        return user + "@" + gate_key(port);
    }
    // The collector's own context for a link, as the scheduler holds it.
    CollectContext context_of(const json& link) {
        auto jd = run_value(app.require<JobDeviceDao>()->find_by_id(link["job_device_id"]));
        auto ind = run_value(app.require<JobIndicatorDao>()->find_by_id(link["job_indicator_id"]));
        auto row = run_value(app.require<JobDevice2IndicatorDao>()->find_by_id(link["id"]));
        return CollectContext(*jd, *ind, *row);
    }
};

TEST_F(TelnetCollectorApi, telnet_runs_share_one_pooled_login) {
    TelnetdServer server;
    REQUIRE_TELNETD(server);
    start_collectors();
    auto t = monitored();
    telnet_profile(t.device_id, server.port());
    auto& pool = *app.require<TelnetAnchorPool>();

    auto link = save_with_job(t.job_device_id, command_indicator("t", 2, "echo used=$((40 + 2))", 2, R"(used=(\d+))"));
    auto s1 = sample_of(link);
    EXPECT_EQ(s1["value"], "42") << s1;
    auto first = pool.hit(pool_key(server.port()));
    ASSERT_TRUE(first);
    auto json_link = save_with_job(t.job_device_id,
                                   command_indicator("j", 2, "echo '{\"a\": [\" 7 \"]}'", 3, "$.a[0]", "value + 1"));
    EXPECT_EQ(sample_of(json_link)["value"], "8");
    EXPECT_EQ(sample_of(link)["value"], "42");
    // The same login served every run, holding one slot.
    EXPECT_EQ(pool.hit(pool_key(server.port())), first);
    EXPECT_EQ(pool.clients().size(), 1u);
    EXPECT_EQ(TelnetSessionGate::global().active(gate_key(server.port())), 1u);

    // The Telnet output carries no exit code: parser 1 finds nothing.
    auto exit_link = save_with_job(t.job_device_id, command_indicator("e", 2, "true", 1));
    auto sample = sample_of(exit_link);
    EXPECT_EQ(sample["success"], false);
    EXPECT_EQ(sample["error"],
              "command succeeded but the parse expression matched nothing; check the expression against the command "
              "output");

    // A second device on the same host and port but another login user gets
    // a login of its own, never the first device's.
    auto other = monitored();
    telnet_profile(other.device_id, server.port(), 0, "intruder");
    auto wrong = sample_of(save_with_job(other.job_device_id, command_indicator("w", 2, "echo hi", 2, "(hi)")));
    EXPECT_EQ(wrong["success"], false);
    EXPECT_EQ(pool.clients().keys(), std::vector<std::string>{pool_key(server.port())});
}

TEST_F(TelnetCollectorApi, telnet_pooled_login_gives_its_slot_to_a_waiting_terminal) {
    TelnetdServer server;
    REQUIRE_TELNETD(server);
    start_collectors();
    auto t = monitored();
    telnet_profile(t.device_id, server.port(), 1);
    auto& pool = *app.require<TelnetAnchorPool>();
    auto link = save_with_job(t.job_device_id, command_indicator("t", 2, "echo 5", 2, R"((\d))"));
    EXPECT_EQ(sample_of(link)["value"], "5");
    ASSERT_EQ(pool.clients().size(), 1u);

    // A terminal waits at the gate for the only slot: the sweep hands it over.
    auto began = std::chrono::steady_clock::now();
    auto permit = run_async([&]() -> boost::asio::awaitable<std::shared_ptr<telnet::TelnetPermit>> {
        co_return std::make_shared<telnet::TelnetPermit>(
            co_await TelnetSessionGate::global().acquire("127.0.0.1", server.port(), 1, std::chrono::seconds(10)));
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
    EXPECT_TRUE(pool.clients().empty());

    // While the terminal holds it, a scheduled run skips without a sample ...
    auto ctx = context_of(link);
    auto agent = app.require<AgentCollector>();
    EXPECT_TRUE(run_async(agent->collection(ctx, false)).empty());
    EXPECT_TRUE(pool.clients().empty());

    // ... and a user's run-once waits for the slot.
    std::thread release([p = std::move(permit)]() mutable {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        p.reset();
    });
    began = std::chrono::steady_clock::now();
    auto samples = run_async(agent->collection(ctx, true));
    release.join();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].value, "5");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
}

TEST_F(TelnetCollectorApi, telnet_failures_leave_the_pool_consistent) {
    TelnetdServer server;
    REQUIRE_TELNETD(server);
    start_collectors();
    settings("job_exec_timeout_secs = 2");
    auto t = monitored();
    telnet_profile(t.device_id, server.port());
    auto& pool = *app.require<TelnetAnchorPool>();
    const auto key = pool_key(server.port());

    auto slow = save_with_job(t.job_device_id, command_indicator("s", 2, "sleep 10", 1));
    // A command failing on a login made by its own run leaves the login pooled ...
    auto sample = sample_of(slow);
    EXPECT_EQ(sample["success"], false);
    EXPECT_EQ(sample["error"].get<std::string>().rfind("could not connect to device or command failed: ", 0), 0u);
    auto first = pool.hit(key);
    ASSERT_TRUE(first);
    // ... failing on a pooled login closes it ("exec failed") and frees its slot.
    EXPECT_EQ(sample_of(slow)["success"], false);
    EXPECT_FALSE(pool.hit(key));
    EXPECT_EQ(TelnetSessionGate::global().active(gate_key(server.port())), 0u);
    // The next run logs in anew.
    auto ok = save_with_job(t.job_device_id, command_indicator("o", 2, "echo fine", 2, "(fine)"));
    EXPECT_EQ(sample_of(ok)["value"], "fine");
    auto second = pool.hit(key);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);

    // A peer that closes in the middle of the login.
    ScriptedPeer dropper([](PeerConn& c) {
        c.send("login: ");
        c.wait_for("tester", std::chrono::seconds(5));
        c.send("\r\nPassw");
    });
    auto d = monitored();
    telnet_profile(d.device_id, dropper.port());
    auto dropped = sample_of(save_with_job(d.job_device_id, command_indicator("d", 2, "echo x", 2, "(x)")));
    EXPECT_EQ(dropped["success"], false);
    EXPECT_EQ(dropped["error"], "could not connect to device or command failed: telnet connection closed by peer");
    EXPECT_FALSE(pool.hit(pool_key(dropper.port())));
    EXPECT_EQ(TelnetSessionGate::global().active(gate_key(dropper.port())), 0u);
    // The other device's login is untouched.
    EXPECT_EQ(sample_of(ok)["value"], "fine");
    EXPECT_EQ(pool.hit(key), second);
}

// A device whose prompt starts with a NUL byte: an error text naming that
// prompt keeps all of it, the NUL shown as "\0", from a new login and from a
// pooled one alike.
TEST_F(TelnetCollectorApi, telnet_error_texts_keep_what_follows_a_nul) {
    ScriptedPeer nul_prompt([](PeerConn& c) {
        const std::string prompt("\r\n\0R1# ", 7);
        c.send("login: ");
        if (!c.wait_for("tester\r")) return;
        c.send("\r\nPassword: ");
        if (!c.wait_for("s3cret\r")) return;
        c.send(prompt);
        std::size_t at = c.received.find("s3cret\r") + 7;
        for (;;) {
            if (!c.read_until([&](const std::string& r) { return r.find('\r', at) != std::string::npos; })) return;
            const auto cr = c.received.find('\r', at);
            const bool hang = c.received.substr(at, cr - at).find("hang") != std::string::npos;
            at = cr + 1;
            c.send(hang ? std::string("hang\r\n") : prompt);
        }
    });
    start_collectors();
    settings("job_exec_timeout_secs = 2");
    auto t = monitored();
    telnet_profile(t.device_id, nul_prompt.port());
    auto link = save_with_job(t.job_device_id, command_indicator("n", 2, "hang", 1));
    const std::string expected = R"(could not connect to device or command failed: command "hang" exceeded total )"
                                 R"(execution timeout, prompt \0R1# not matched)";
    EXPECT_EQ(sample_of(link)["error"], expected);
    ASSERT_TRUE(app.require<TelnetAnchorPool>()->hit(pool_key(nul_prompt.port())));
    EXPECT_EQ(sample_of(link)["error"], expected);
}

TEST_F(TelnetCollectorApi, telnet_pool_evicts_the_least_recently_used_login_and_closes_all_at_exit) {
    TelnetdServer first;
    TelnetdServer second;
    REQUIRE_TELNETD(first);
    REQUIRE_TELNETD(second);
    start_collectors();
    settings("job_ssh_pool_max_size = 1");
    auto a = monitored();
    telnet_profile(a.device_id, first.port());
    auto b = monitored();
    telnet_profile(b.device_id, second.port());
    auto& pool = *app.require<TelnetAnchorPool>();
    auto& gate = TelnetSessionGate::global();

    EXPECT_EQ(sample_of(save_with_job(a.job_device_id, command_indicator("a", 2, "echo a", 2, "(a)")))["value"], "a");
    EXPECT_EQ(sample_of(save_with_job(b.job_device_id, command_indicator("b", 2, "echo b", 2, "(b)")))["value"], "b");
    // The newer login stays; the older one gave its slot back.
    EXPECT_EQ(pool.clients().keys(), std::vector<std::string>{pool_key(second.port())});
    EXPECT_EQ(gate.active(gate_key(first.port())), 0u);
    EXPECT_EQ(gate.active(gate_key(second.port())), 1u);

    run_async(pool.on_exit());
    EXPECT_TRUE(pool.clients().empty());
    EXPECT_EQ(gate.active(gate_key(second.port())), 0u);
}

TEST_F(TelnetCollectorApi, telnet_refuses_jobs_it_cannot_probe) {
    start_collectors();
    auto t = monitored();
    telnet_profile(t.device_id, 23);
    auto none = monitored();
    auto blank = monitored("   ");
    telnet_profile(blank.device_id, 23);
    EXPECT_EQ(run_once(save_with_job(t.job_device_id, command_indicator("c", 2, "   ", 2, "(.)"))),
              (json{{"code", 500}, {"message", "this indicator has no Telnet command configured"}}));
    EXPECT_EQ(run_once(save_with_job(none.job_device_id, command_indicator("c", 2, "ls", 2, "(.)"))),
              (json{{"code", 500},
                    {"message", "device Telnet config unavailable: config_telnet not found for device: " +
                                    none.device_id}}));
    auto sample = sample_of(save_with_job(blank.job_device_id, command_indicator("c", 2, "ls", 2, "(.)")));
    EXPECT_EQ(sample["error"], "could not connect to device or command failed: device Telnet host address is empty");
    EXPECT_TRUE(app.require<TelnetAnchorPool>()->clients().empty());
}

}  // namespace
}  // namespace velmora::test
