// Alert episodes on a running local server: the evaluator driven through the
// result callback, the episode rows, events 96 and 74 on a socket.io client,
// the alert routes, switching alerting off, deleting the job and the restore
// at start-up.
#include <gtest/gtest.h>

#include "alert_fixture.hpp"
#include "collect/alert/alert_rule.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace alert_episode_test {

using AlertEpisodes = AlertFixture;

// Checks how samples turn into alert episodes, from the comparison of one value with its threshold
// up to the rows, routes and client messages. Most tests write a job into the tables, hand it
// samples one at a time and read its rows back; the last one lets the scheduler and run-once
// collect over TCP instead. A run of hits as long as the sensitivity opens an episode (status 1),
// and an equal run of misses closes it (status 2, resolved_type 1). Switching alerting off or
// deleting the job closes it with resolved_type 2. A client must have joined before the first
// sample, or it would miss the messages counted later.
TEST(AlertRule, compares_numbers_and_falls_back_to_text_equality) {
    struct Case {
        std::int16_t op;
        const char* value;
        const char* threshold;
        bool hit;
    };
    // Operators as the cases pin them: 1 above, 2 at least, 3 below, 4 at most, 5 equal; 0 and 6
    // never hit. Spaces around a number are ignored and 1e400 counts as infinitely large, but 0x10
    // isn't read as 16 and +-5 is no number. Only operator 5 falls back to comparing text, so abc
    // equals abc, yet nan doesn't equal nan.
    const Case cases[] = {
        {1, "5", "4", true},     {1, "4", "4", false},      {2, "4", " 4 ", true},  {3, "3.5", "4", true},
        {4, "4", "4", true},     {4, "4.01", "4", false},   {5, " 10 ", "10", true}, {5, "1e1", "10", true},
        {5, "abc", "abc", true}, {5, "abc", "abd", false},  {1, "abc", "5", false}, {1, "nan", "5", false},
        {5, "nan", "nan", false}, {2, "inf", "1e308", true}, {1, "0x10", "1", false}, {6, "5", "1", false},
        {0, "5", "1", false},    {1, "+5", "4", true},       {1, "+-5", "-9", false}, {2, "1e400", "1e300", true},
        {1, "INF", "1e308", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alert_rule::is_hit(c.op, c.value, c.threshold), c.hit) << c.op << " " << c.value << " " << c.threshold;
    }
}

TEST_F(AlertEpisodes, hits_to_the_sensitivity_open_one_episode_and_misses_close_it) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    NodeClient client(server->port());
    connect(client);
    // Operator 2 with threshold 0 makes 12.5 and 13 hits and -1 and -2 misses; sensitivity 2 asks
    // for two in a row each way. The last argument turns the AI diagnosis on, which the log line
    // checked below depends on.
    auto j = job(2, "0", 2, 1);

    sample(j, "12.5");
    EXPECT_TRUE(episodes(j).empty()) << "one hit of two";
    // The capture starts after the first hit, so the line it finds comes from the sample that
    // opens the episode.
    testing::internal::CaptureStderr();
    sample(j, "13");
    auto err = testing::internal::GetCapturedStderr();
    auto open = episodes(j);
    ASSERT_EQ(open.size(), 1u);
    const auto& e = open[0];
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.fire_type, 2);
    EXPECT_EQ(e.alert_value, "13");
    EXPECT_EQ(e.alert_threshold, "0");
    EXPECT_EQ(e.alert_rule_op, 2);
    EXPECT_EQ(e.job_indicator_value["value"], "13");
    EXPECT_NE(err.find("[alert] enqueue hook missing, alert_id=" + e.id), std::string::npos) << err;

    // Event 96 is addressed by the episode's id, which is also its payload, while 74 is addressed
    // by the job device and carries the alert inside its payload.
    auto changed = client.wait_msg(96, e.id);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["msg"]["payload"], e.id);
    ASSERT_TRUE(eventually([&] {
        return count_msgs(client, 74, j.jd, [&](const json& p) { return p.contains("alert") && p["alert"]["id"] == e.id; }) == 1;
    }));

    // Hits and failures while firing never open a second row.
    for (int i = 0; i < 4; ++i) sample(j, i % 2 ? std::optional<std::string>("99") : std::nullopt);
    EXPECT_EQ(episodes(j).size(), 1u);

    // The loop ended on a hit, so the count of misses starts from nothing: -1 is the first and
    // leaves the episode open, -2 is the second and closes it.
    sample(j, "-1");
    EXPECT_EQ(episodes(j)[0].status, 1) << "one miss of two";
    sample(j, "-2");
    auto closed = episodes(j);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].status, 2);
    EXPECT_EQ(closed[0].resolved_type, 1);
    EXPECT_EQ(closed[0].resolved_value, "-2");
    EXPECT_TRUE(closed[0].resolved_at);
    ASSERT_TRUE(eventually([&] { return count_msgs(client, 96, e.id) == 2; }));
    // The lines are walked in the order the client holds them and each match overwrites the one
    // before, so the last payload remains.
    auto last74 = [&] {
        json last;
        for (auto& l : client.lines()) {
            if (l.contains("msg") && l["msg"]["type"] == 74 && l["msg"]["session_id"] == j.jd) last = l["msg"]["payload"];
        }
        return last;
    };
    // The null check matters: contains is false on a null value too, so without it the condition
    // would hold before a single 74 had come.
    ASSERT_TRUE(eventually([&] { return !last74().is_null() && !last74().contains("alert"); }));
}

TEST_F(AlertEpisodes, failed_collections_open_an_episode_with_no_value_and_no_diagnosis) {
    // The diagnosis is on for this job, so a missing hook line in the log shows that the failed
    // collection skipped it, not that the rule had it off.
    auto j = job(1, "100", 1, 1);
    testing::internal::CaptureStderr();
    sample(j, std::nullopt);
    auto err = testing::internal::GetCapturedStderr();
    auto open = episodes(j);
    ASSERT_EQ(open.size(), 1u);
    // A failed collection counts as a hit whatever the threshold; fire_type 1 marks it, where a
    // value that hits gives 2.
    EXPECT_EQ(open[0].fire_type, 1);
    EXPECT_EQ(open[0].alert_value, "");
    EXPECT_EQ(open[0].job_indicator_value["success"], false);
    EXPECT_EQ(err.find("enqueue hook missing"), std::string::npos) << err;
    // A value under the threshold is a miss: sensitivity 1 closes at once.
    sample(j, "5");
    EXPECT_EQ(episodes(j)[0].status, 2);
}

TEST_F(AlertEpisodes, sensitivity_counts_runs_and_unusable_rules_change_nothing) {
    auto j = job(1, "10", 3);
    // With hits above 10 and a sensitivity of 3: 11 and 12 count two, 1 sets the count back, 13
    // and 14 count two again. Only the 15 that follows makes three in a row.
    for (const char* v : {"11", "12", "1", "13", "14"}) sample(j, std::string(v));
    EXPECT_TRUE(episodes(j).empty()) << "the miss restarted the run";
    sample(j, "15");
    EXPECT_EQ(episodes(j).size(), 1u);

    auto evaluator = app.require<AlertEvaluator>();
    // Two operators outside 1 to 5 and a threshold of blanks. The evaluator must not keep even a
    // counter for such pairs, which is why the state is checked besides the rows.
    for (auto [op, threshold] : {std::pair<std::int16_t, const char*>{0, "1"}, {6, "1"}, {1, "   "}}) {
        auto quiet = job(op, threshold, 1);
        sample(quiet, "100");
        EXPECT_FALSE(evaluator->state({quiet.jd, quiet.indicator_id})) << op;
        EXPECT_TRUE(episodes(quiet).empty());
    }
}

TEST_F(AlertEpisodes, saving_with_alerting_off_and_deleting_the_job_close_firing_episodes) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    NodeClient client(server->port());
    connect(client);
    start_monitoring();
    // Two pairs, both firing, so that closing one can be seen to leave the other alone.
    auto a = job(1, "0", 1);
    auto b = job(1, "0", 1);
    sample(a, "5");
    sample(b, "5");
    ASSERT_EQ(episodes(a).size(), 1u);
    ASSERT_EQ(episodes(b).size(), 1u);

    // Save a's indicator with alerting off.
    auto body = tcp_indicator("CPU", "80");
    // The existing id makes the save change a's indicator rather than add another, so the
    // evaluator is told about the pair that is firing.
    body["id"] = a.indicator_id;
    body["alert_enabled"] = false;
    save_with_job(a.jd, body);
    auto stopped = episodes(a);
    EXPECT_EQ(stopped[0].status, 2);
    EXPECT_EQ(stopped[0].resolved_type, 2);
    // No sample closed this episode, so there is no value to record, unlike a close by misses.
    EXPECT_FALSE(stopped[0].resolved_value);
    EXPECT_FALSE(app.require<AlertEvaluator>()->state({a.jd, a.indicator_id}));
    EXPECT_EQ(episodes(b)[0].status, 1) << "another indicator's episode stays open";
    const auto a_id = stopped[0].id;
    ASSERT_TRUE(eventually([&] { return count_msgs(client, 96, a_id) == 2; })) << "opened, then stopped";
    ASSERT_TRUE(eventually([&] {
        return count_msgs(client, 74, a.jd, [](const json& p) { return !p.contains("alert"); }) >= 1;
    }));

    // Deleting b's job closes its episode the same way and forgets the pair.
    ok_data("DELETE", "/job_indicator/delete_with_job/" + b.link_id);
    // The row outlives its job: it is closed and kept as history, while the evaluator's state for
    // the pair goes.
    auto gone = episodes(b);
    EXPECT_EQ(gone[0].status, 2);
    EXPECT_EQ(gone[0].resolved_type, 2);
    EXPECT_FALSE(app.require<AlertEvaluator>()->state({b.jd, b.indicator_id}));
    ASSERT_TRUE(eventually([&] { return count_msgs(client, 96, gone[0].id) == 2; }));
}

TEST_F(AlertEpisodes, restore_rearms_open_episodes_and_closes_those_whose_alerting_is_off) {
    auto on = job(1, "0", 1);
    auto off = job(1, "0", 1);
    sample(on, "5");
    sample(off, "5");
    // Alerting must go off behind the server's back: through the save route the episode would be
    // closed at once and nothing left for the restore. The load afterwards makes the DAO read the
    // changed row.
    RawDb(file).exec("UPDATE job_indicator SET alert_enabled = 0 WHERE id = '" + off.indicator_id + "'");
    run(app.require<JobIndicatorDao>()->load());
    auto evaluator = app.require<AlertEvaluator>();
    // Forgetting both pairs leaves open rows with no state in memory, as after a restart, so
    // whatever start finds can only come from the tables.
    evaluator->forget(on.jd, on.indicator_id);
    evaluator->forget(off.jd, off.indicator_id);

    LogCapture log;
    run(evaluator->start());
    EXPECT_EQ(log.count("[collect] restore firing alerts 1 stopped 1"), 1u);
    auto rearmed = evaluator->state({on.jd, on.indicator_id});
    ASSERT_TRUE(rearmed);
    // The state holds the id of the open row, which lets the next miss close that row instead of
    // leaving it open for good.
    EXPECT_EQ(rearmed->firing, episodes(on)[0].id);
    EXPECT_EQ(episodes(off)[0].status, 2);
    EXPECT_EQ(episodes(off)[0].resolved_type, 2);
    // The re-armed pair closes on its next miss.
    sample(on, "-1");
    EXPECT_EQ(episodes(on)[0].status, 2);
    EXPECT_EQ(episodes(on)[0].resolved_type, 1);
}

TEST_F(AlertEpisodes, routes_list_recent_and_per_pair_and_delete_batch_resets_the_pairs) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    NodeClient client(server->port());
    connect(client);
    auto a = job(1, "0", 1);
    auto b = job(1, "0", 1);
    // These samples leave three rows: a's first episode is opened by 1 and closed by -1, its
    // second is opened by 2, and 3 opens b's.
    sample(a, "1");
    sample(a, "-1");
    sample(a, "2");
    sample(b, "3");
    auto recent = ok_data("GET", "/job_indicator_alert/select_recent/2");
    ASSERT_EQ(recent.size(), 2u);
    // Not strictly greater, since two episodes can open within the same millisecond.
    EXPECT_GE(recent[0]["alert_at"].get<std::int64_t>(), recent[1]["alert_at"].get<std::int64_t>());
    EXPECT_EQ(recent[0]["job_indicator"]["name"], "CPU");
    EXPECT_EQ(ok_data("GET", "/job_indicator_alert/select_recent/0"), json::array());
    EXPECT_EQ(ok_data("GET", "/job_indicator_alert/select_recent/9").size(), 3u);
    EXPECT_NE(call("GET", "/job_indicator_alert/select_recent/-1").status, 200u);
    EXPECT_NE(call("GET", "/job_indicator_alert/select_recent/x").status, 200u);
    EXPECT_FALSE(ok_data("GET", "/job_indicator_alert/select_all")[0].contains("job_indicator"));

    auto pair = ok_data("GET", "/job_indicator_alert/select_by_job_device_id/" + a.jd + "/job_indicator_id/" + a.indicator_id);
    ASSERT_EQ(pair.size(), 2u);
    // Newest first: the episode still firing comes before the closed one.
    EXPECT_EQ(pair[0]["status"], 1);
    EXPECT_EQ(pair[1]["status"], 2);
    // The two ids swapped match nothing, which shows that each is compared with its own column.
    EXPECT_EQ(ok_data("GET", "/job_indicator_alert/select_by_job_device_id/" + a.indicator_id + "/job_indicator_id/" + a.jd),
              json::array());

    const std::string firing = pair[0]["id"];
    // An empty list deletes nothing and must leave the evaluator's state alone, as the next check
    // shows.
    EXPECT_EQ(ok_data("POST", "/job_indicator_alert/delete_batch", "[]"), 0);
    auto evaluator = app.require<AlertEvaluator>();
    ASSERT_TRUE(evaluator->state({a.jd, a.indicator_id}));
    // One id is listed twice and one has no row: the answer is 2, though only one row goes. Event
    // 96 is sent for each entry, so the firing id ends with three, one from opening and two from
    // here, and the unknown id with one.
    EXPECT_EQ(ok_data("POST", "/job_indicator_alert/delete_batch", json::array({firing, "nope", firing}).dump()), 2);
    EXPECT_EQ(count("job_indicator_alert", "id = '" + firing + "'"), "0");
    EXPECT_FALSE(evaluator->state({a.jd, a.indicator_id}));
    EXPECT_TRUE(evaluator->state({b.jd, b.indicator_id}));
    ASSERT_TRUE(eventually([&] { return count_msgs(client, 96, firing) == 1 + 2 && count_msgs(client, 96, "nope") == 1; }));
    // With its state gone, the pair's next hit opens a fresh episode.
    sample(a, "7");
    // One closed episode was left after the delete, and the new one makes two.
    EXPECT_EQ(episodes(a).size(), 2u);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace alert_episode_test {

// The whole path on the running server: the TCP collector's samples, run by
// the scheduler and by run-once, open episodes that the routes list.
TEST_F(AlertFixture, tcp_samples_open_episodes_through_the_scheduler_and_run_once) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    NodeClient client(server->port());
    connect(client);
    start_monitoring();
    TcpPeer open(TcpPeer::Kind::Accepting);
    TcpPeer closed(TcpPeer::Kind::Closed);
    // Two job devices: saving a job restarts every job of its device.
    auto jd = job_device();
    auto jd_down = job_device();
    // Takes the indicator by value and returns the changed copy. With operator 2 and threshold 0,
    // a collected value of zero or more is a hit, so the sensitivity alone decides when the
    // reachable port fires.
    auto rule = [](json ind, int sensitivity) {
        ind["alert_enabled"] = true;
        ind["alert_rule_op"] = 2;
        ind["alert_threshold"] = "0";
        ind["alert_sensitivity"] = sensitivity;
        ind["alert_ai_on"] = 1;
        return ind;
    };
    auto up = save_with_job(jd, rule(tcp_indicator("up", std::to_string(open.port())), 2));
    auto down = save_with_job(jd_down, rule(tcp_indicator("down", std::to_string(closed.port())), 1));
    const std::string up_id = up["job_indicator_id"];
    const std::string down_id = down["job_indicator_id"];
    // The first scheduled run of each job: one hit of two for "up", and a
    // failed collection that opens "down" at once.
    ASSERT_TRUE(eventually([&] { return !ring(jd, up_id).empty() && !ring(jd_down, down_id).empty(); }));
    // A sample in the ring doesn't tell that its episode row is written, so this leaves time for
    // it, and for a stray second sample, which the size check below would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto listed = [&](const std::string& job_device_id, const std::string& indicator_id) {
        return ok_data("GET", "/job_indicator_alert/select_by_job_device_id/" + job_device_id + "/job_indicator_id/" +
                                  indicator_id);
    };
    EXPECT_EQ(ring(jd, up_id).size(), 1u);
    EXPECT_EQ(listed(jd, up_id).size(), 0u);
    auto failed = listed(jd_down, down_id);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fire_type"], 1);
    EXPECT_EQ(failed[0]["alert_value"], "");
    EXPECT_EQ(failed[0]["job_indicator"]["name"], "down");

    testing::internal::CaptureStderr();
    // The second hit of two for this pair, after the scheduled one: both ways of running a job
    // feed the same count.
    ok_data("POST", "/job_device_2_indicator/run_once/" + up["id"].get<std::string>());
    auto err = testing::internal::GetCapturedStderr();
    auto fired = listed(jd, up_id);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0]["status"], 1);
    EXPECT_EQ(fired[0]["fire_type"], 2);
    const std::string id = fired[0]["id"];
    EXPECT_NE(err.find("[alert] enqueue hook missing, alert_id=" + id), std::string::npos) << err;
    EXPECT_TRUE(client.wait_msg(96, id));
    ASSERT_TRUE(eventually([&] {
        return count_msgs(client, 74, jd, [&](const json& p) { return p.contains("alert") && p["alert"]["id"] == id; }) >= 1;
    }));
    // More failures of "down" never open a second row.
    ok_data("POST", "/job_device_2_indicator/run_once/" + down["id"].get<std::string>());
    EXPECT_EQ(listed(jd_down, down_id).size(), 1u);
}

}  // namespace
}  // namespace velmora::test
