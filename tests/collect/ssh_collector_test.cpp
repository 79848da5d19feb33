// The SSH command collector and its anchor pool against a real sshd, through
// the run-once route where the user meets them.
#include <regex>

#include "command_fixture.hpp"
#include "core/entity/job_device.hpp"
#include "core/time_util.hpp"
#include "remote/ssh/ssh_connection.hpp"
#include "support/silent_relay.hpp"

namespace velmora::test {
namespace ssh_collector_test {

using nlohmann::json;

// Sessions start in the fixture's folder as their home, away from the
// account's own shell start-up files.
const std::string kSshdConfig = "SetEnv HOME=%D";

TEST_F(CommandApi, ssh_collector_parses_command_results_over_one_shared_login) {
    Sshd sshd(kSshdConfig);
    REQUIRE_SSHD(sshd);
    start_collectors();
    auto t = monitored();
    ssh_profile(t.device_id, sshd);

    struct Case {
        std::string command;
        std::int16_t parser;
        std::string expr, transform;
        json value;  // null: a failed sample whose error starts with `error`
        std::string error;
    };
    const Case cases[] = {
        {"echo 'load: 0.42 0.30'", 2, R"(load: (?<value>\S+))", "", "0.42"},
        {"exit 3", 1, "", "", "3"},
        {"true", 1, "", "", "0"},
        {"echo '{\"disk\": {\"used\": 71.5}}'", 3, "$.disk.used", "value * 2", "143"},
        {"echo down", 2, "(\\w+)", R"(if value == "up" { 1 } else { 0 })", "0"},
        // Standard error counts as output; bytes that are not UTF-8 are replaced.
        {"printf 'a\\377b' >&2", 2, "(a.b)", "", "a\xEF\xBF\xBD" "b"},
        {"echo nothing", 2, "(\\d+)", "", nullptr,
         "command succeeded but the parse expression matched nothing; check the expression against the command output"},
        {"echo n/a", 2, "(.+)", "value", nullptr,
         "value transform script failed, fix it and retry: script returned \"n/a\", which is not a number"},
        {"echo 1", 2, "(", "", nullptr, "parse expression is invalid, fix it and retry: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto sample = sample_of(save_with_job(t.job_device_id, command_indicator("c", 1, c.command, c.parser, c.expr,
                                                                                   c.transform)));
        if (c.value.is_null()) {
            EXPECT_EQ(sample["success"], false) << sample;
            EXPECT_EQ(sample["error"].get<std::string>().rfind(c.error, 0), 0u) << sample;
        } else {
            EXPECT_EQ(sample["success"], true) << sample;
            EXPECT_EQ(sample["value"], c.value) << sample;
        }
    }

    // Three runs within the idle time come from one TCP connection: the
    // client's address and port are the same each time.
    auto link = save_with_job(t.job_device_id, command_indicator("conn", 1, "echo $SSH_CONNECTION", 2, R"(^(\S+ \d+))"));
    std::set<std::string> sources;
    for (int i = 0; i < 3; ++i) sources.insert(sample_of(link)["value"].get<std::string>());
    EXPECT_EQ(sources.size(), 1u);
    auto& pool = *app.require<SshAnchorPool>();
    EXPECT_EQ(pool.clients().keys(),
              std::vector<std::string>{sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port())});
    // Only the anchor's channel stays open between runs.
    auto factory = app.require<ClientSessionFactory>();
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 1u; })) << factory->counts().channels;
}

TEST_F(CommandApi, ssh_collector_fails_a_command_past_the_exec_time_out) {
    Sshd sshd(kSshdConfig);
    REQUIRE_SSHD(sshd);
    start_collectors();
    settings("job_exec_timeout_secs = 5");
    auto t = monitored();
    ssh_profile(t.device_id, sshd);
    auto link = save_with_job(t.job_device_id, command_indicator("slow", 1, "sleep 30", 1));
    auto began = std::chrono::steady_clock::now();
    auto sample = sample_of(link);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(sample["success"], false);
    EXPECT_TRUE(sample["value"].is_null());
    EXPECT_EQ(sample["error"], "could not connect to device or command failed: ssh shell exec timed out after 5s");
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(15));
    // The run's shell was closed; the anchor's channel alone is left.
    EXPECT_EQ(app.require<ClientSessionFactory>()->counts().channels, 1u);
}

// Scheduled jobs of one target over its shared login run strictly one after
// another, a slow command included: the second member only starts once the
// first has ended, in every run.
TEST_F(CommandApi, ssh_jobs_of_one_target_wait_for_each_other_however_long_a_command_takes) {
    Sshd sshd(kSshdConfig);
    REQUIRE_SSHD(sshd);
    app.require<JobScheduler>()->set_tick_for_tests(std::chrono::milliseconds(10));  // 60 s periods every 600 ms
    start_collectors();
    auto t = monitored();
    ssh_profile(t.device_id, sshd);
    // The mark is there from the end of the slow member's run until its next run begins.
    auto slow = command_indicator("slow", 1, "rm -f \"$HOME/mark\"; sleep 2; touch \"$HOME/mark\"", 1);
    auto next = command_indicator("next", 1, "test -f \"$HOME/mark\"", 1);
    slow["enabled"] = next["enabled"] = true;
    auto slow_link = save_with_job(t.job_device_id, slow);
    auto next_link = save_with_job(t.job_device_id, next);
    ASSERT_TRUE(eventually([&] { return ring(t.job_device_id, next_link["job_indicator_id"]).size() >= 4; }, std::chrono::seconds(40)));
    auto samples = ring(t.job_device_id, next_link["job_indicator_id"]);
    std::sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.updated_at < b.updated_at; });
    // The first may come while the command of the group the second save
    // replaced still runs on the device.
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const auto& s = samples[i];
        EXPECT_TRUE(s.success) << s.error.value_or("");
        EXPECT_EQ(s.value, "0") << "the second member began before the slow one had ended";
    }
    EXPECT_FALSE(ring(t.job_device_id, slow_link["job_indicator_id"]).empty());
}

// Members over one login to a server that stops answering: its first run
// tries each member in turn and sets them apart, then the slow lane has them
// all due at once. Still one connection attempt at a time, and every
// member's samples come back once the server answers again.
TEST_F(CommandApi, a_silent_target_of_one_shared_login_gets_one_connection_attempt_at_a_time) {
    Sshd sshd(kSshdConfig);
    REQUIRE_SSHD(sshd);
    SilentRelay relay(sshd.port());
    app.require<JobScheduler>()->set_tick_for_tests(std::chrono::milliseconds(10));  // 60 s periods every 600 ms
    start_collectors();
    auto t = monitored();
    ssh_profile(t.device_id, sshd, true, relay.port());
    constexpr int kMembers = 4;
    std::vector<std::string> indicators;
    for (int i = 0; i < kMembers; ++i) {
        auto indicator = command_indicator("member " + std::to_string(i), 1, "true", 1);
        indicator["enabled"] = true;
        indicators.push_back(save_with_job(t.job_device_id, indicator)["job_indicator_id"]);
    }
    auto answered_since = [&](std::int64_t since) {
        return std::all_of(indicators.begin(), indicators.end(), [&](const std::string& id) {
            auto samples = ring(t.job_device_id, id);
            return std::any_of(samples.begin(), samples.end(),
                               [&](const auto& s) { return s.success && s.updated_at > since; });
        });
    };
    ASSERT_TRUE(eventually([&] { return answered_since(0); }, std::chrono::seconds(30)));

    // Silent, with no login left open: every collection logs in anew (its
    // anchor, then its command: two attempts of 3 s, so it goes unanswered).
    relay.set_silent(true);
    run_async(app.require<SshAnchorPool>()->on_exit());
    // The first run's attempts, then the slow lane's for a while.
    EXPECT_TRUE(eventually([&] { return relay.held_in_all() >= 2 * kMembers + 6; }, std::chrono::seconds(120)));
    EXPECT_EQ(relay.most_held_at_once(), 1) << relay.held_in_all() << " attempts in all";

    relay.set_silent(false);
    const auto back = time_util::now_millis();
    EXPECT_TRUE(eventually([&] { return answered_since(back); }, std::chrono::seconds(60)));
    EXPECT_EQ(relay.most_held_at_once(), 1);
}

TEST_F(CommandApi, ssh_collector_never_trusts_an_unknown_host_key) {
    Sshd sshd(kSshdConfig);
    REQUIRE_SSHD(sshd);
    start_collectors();
    auto t = monitored();
    ssh_profile(t.device_id, sshd, false);
    auto sample = sample_of(save_with_job(t.job_device_id, command_indicator("c", 1, "echo hi", 2, "(.+)")));
    EXPECT_EQ(sample["success"], false);
    const std::string prefix = "could not connect to device or command failed: ";
    auto error = sample["error"].get<std::string>();
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    auto report = json::parse(error.substr(prefix.size()));
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["device_id"], t.device_id);
    EXPECT_EQ(count("known_host"), "0");
    EXPECT_TRUE(app.require<SshAnchorPool>()->clients().empty());
    EXPECT_EQ(app.require<ClientSessionFactory>()->counts().channels, 0u);
}

TEST_F(CommandApi, ssh_collector_refuses_jobs_it_cannot_probe_before_any_connection) {
    Sshd sshd(kSshdConfig);
    REQUIRE_SSHD(sshd);
    start_collectors();
    auto with_profile = monitored();
    ssh_profile(with_profile.device_id, sshd);
    auto without_profile = monitored();

    EXPECT_EQ(run_once(save_with_job(with_profile.job_device_id, command_indicator("c", 1, "   ", 1))),
              (json{{"code", 500}, {"message", "this indicator has no SSH command configured"}}));
    EXPECT_EQ(run_once(save_with_job(without_profile.job_device_id, command_indicator("c", 1, "true", 1))),
              (json{{"code", 500},
                    {"message", "device SSH config unavailable: config_ssh not found for device: " +
                                    without_profile.device_id}}));

    // The local device and a device that went away, as the collector sees them.
    auto collector = app.require<CollectorSsh>();
    auto context_on = [](const std::string& device_id) {
        auto jd = entity::job_device::Model{};
        jd.id = "jd";
        jd.device_id = device_id;
        auto ind = entity::job_indicator::Model{};
        ind.id = "ji";
        ind.protocol = 1;
        ind.parser_type = 1;
        ind.arg = command_indicator("c", 1, "true", 1)["arg"];
        auto link = entity::job_device_2_indicator::Model{};
        link.id = "job";
        return CollectContext(Shared(jd), Shared(ind), Shared(link));
    };
    const std::pair<std::string, std::string> refused[] = {
        {"000000", "device SSH config unavailable: cannot run remote SSH against the local device"},
        {"", "device SSH config unavailable: device_id is empty"},
        {"gone", "device SSH config unavailable: device not found: gone"},
    };
    for (const auto& [id, message] : refused) {
        try {
            run_async(collector->collection(context_on(id)));
            ADD_FAILURE() << "no error for " << id;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

    // Anchor keys: the whole session key; none for a blank host or an
    // undecodable profile.
    auto key_of = [](const std::string& host, const json& base, std::optional<std::string> jump) {
        auto device = entity::device::make_default();
        device.host = host;
        auto cfg = entity::config_ssh::make_default();
        cfg.base = base;
        cfg.jump_device_id = std::move(jump);
        return SshAnchorPool::client_key(SshContext{Shared(cfg), WindowSize{}, Shared(device)});
    };
    entity::ConfigTermBase term;
    term.port = 2222;
    term.username = "ops";
    const json base = entity::encode_term_base(term);
    EXPECT_EQ(key_of("10.0.0.5", base, std::nullopt), "ops@10.0.0.5:2222");
    EXPECT_EQ(key_of(" 10.0.0.5", base, "jump1"), "ops@ 10.0.0.5:2222 via jump1");
    EXPECT_EQ(key_of("   ", base, std::nullopt), std::nullopt);
    EXPECT_EQ(key_of("10.0.0.5", json::array({1}), std::nullopt), std::nullopt);
}

TEST_F(CommandApi, ssh_anchors_are_evicted_least_recently_used_first_and_closed_when_idle) {
    Sshd first(kSshdConfig);
    Sshd second(kSshdConfig);
    REQUIRE_SSHD(first);
    REQUIRE_SSHD(second);
    start_collectors();
    settings("job_ssh_pool_max_size = 1, job_ssh_pool_idle_secs = 2");
    auto a = monitored();
    ssh_profile(a.device_id, first);
    auto b = monitored();
    ssh_profile(b.device_id, second);
    auto& pool = *app.require<SshAnchorPool>();
    auto key_of = [](const Sshd& s) { return s.user() + "@127.0.0.1:" + std::to_string(s.port()); };

    auto link_a = save_with_job(a.job_device_id, command_indicator("a", 1, "echo a", 2, "(a)"));
    auto link_b = save_with_job(b.job_device_id, command_indicator("b", 1, "echo b", 2, "(b)"));
    EXPECT_EQ(sample_of(link_a)["value"], "a");
    EXPECT_EQ(pool.clients().keys(), std::vector<std::string>{key_of(first)});
    EXPECT_EQ(sample_of(link_b)["value"], "b");
    // The newer anchor stays; the older one went with its connection.
    EXPECT_EQ(pool.clients().keys(), std::vector<std::string>{key_of(second)});
    auto factory = app.require<ClientSessionFactory>();
    EXPECT_EQ(factory->counts().channels, 1u);
    EXPECT_TRUE(eventually([&] { return factory->counts().shared == 1u; }));

    // Untouched for the idle time, the last anchor is swept with its connection.
    EXPECT_TRUE(eventually([&] { return pool.clients().empty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0u && factory->counts().shared == 0u; }));
}

}  // namespace
}  // namespace velmora::test
