// Monitoring under bad input and unreachable targets, on the running server:
// intervals beyond what a timer holds, references and arguments that cannot
// be collected, targets that never answer, and the collection parallelism
// changed while jobs run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "collect/job/interval_runner.hpp"
#include "monitor_fixture.hpp"

namespace velmora::test {
namespace monitor_limits_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::int64_t kMaxPeriod = static_cast<std::int64_t>(JobModel::kMaxPeriodSecs);

// A huge interval is stored clamped and runs at that period: the job is
// probed once at its start and then stays idle (a negative or wrapped
// period used to probe thousands of times a second).
TEST_F(MonitorApi, huge_intervals_are_clamped_and_the_jobs_stay_idle) {
    start_monitoring();
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    struct Case {
        std::int64_t interval;
        std::int64_t stored;
    };
    const Case cases[] = {{0, 60},
                          {-1, 60},
                          {std::numeric_limits<std::int64_t>::max(), kMaxPeriod},
                          {18446744073709552, kMaxPeriod},
                          {kMaxPeriod + 1, kMaxPeriod}};
    std::vector<std::string> indicators;
    int n = 0;
    for (const auto& c : cases) {
        auto link = save_with_job(jd, tcp_indicator("p" + std::to_string(++n), std::to_string(open.port())), c.interval);
        EXPECT_EQ(link["interval_secs"], c.stored) << c.interval;
        indicators.push_back(link["job_indicator_id"]);
    }
    EXPECT_EQ(count("job_device_2_indicator", "interval_secs = " + std::to_string(kMaxPeriod)), "3");
    // A text or a number beyond 64 bits is refused before the handler.
    for (const auto* interval : {R"("60")", "18446744073709551616", "60.5"}) {
        auto body = R"({"interval_secs":)" + std::string(interval) + R"(,"job_device_id":")" + jd +
                    R"(","job_indicator":)" + tcp_indicator("refused", "80").dump() + "}";
        EXPECT_NE(call("POST", "/job_indicator/save_with_job", body).status, 200u) << interval;
    }
    EXPECT_EQ(count("job_indicator", "name = 'refused'"), "0");

    // Both period groups have had their first run. A job saved into a group
    // that has already run waits for the group's next turn, so not every job
    // has a sample yet.
    ASSERT_TRUE(eventually([&] { return open.accepted() >= 2; }));
    std::this_thread::sleep_for(300ms);  // the listener has taken the last connects
    const int probes = open.accepted();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(open.accepted(), probes);
    EXPECT_EQ(app.require<JobScheduler>()->group_count(), 2u);  // 60 s and the longest period
}

// Rows stored with an interval beyond the bound (before it existed) are
// clamped when the jobs are built at start-up.
TEST_F(MonitorApi, stored_huge_intervals_are_clamped_on_load) {
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    // Without a started scheduler the save stores the rows and runs nothing.
    auto link = save_with_job(jd, tcp_indicator("stored", std::to_string(open.port())));
    RawDb(file).exec("UPDATE job_device_2_indicator SET interval_secs = 9223372036854775807");
    run(app.require<JobDevice2IndicatorDao>()->load());
    start_monitoring();
    ASSERT_TRUE(eventually([&] { return open.accepted() == 1; }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(open.accepted(), 1);
    EXPECT_EQ(ring(jd, link["job_indicator_id"]).size(), 1u);
}

// References and arguments that no collection can use are refused, naming
// the field, before anything is written.
TEST_F(MonitorApi, save_with_job_refuses_unknown_references_and_unusable_arguments) {
    start_monitoring();
    auto jd = job_device();
    auto with = [](json indicator, const char* key, json value) {
        indicator[key] = std::move(value);
        return indicator;
    };
    auto port = [&](std::int16_t protocol, const std::string& value) {
        return tcp_indicator("x", value, protocol);
    };
    const std::string port_error = "job_indicator.arg.value: collection argument requires a port number to probe (1~65535)";
    struct Case {
        std::string job_device_id;
        json indicator;
        json answer;
    };
    const Case cases[] = {
        {"no-such-device", tcp_indicator("x", "80"), {{"code", 40047}, {"message", "job_device_id: no job device no-such-device"}}},
        {jd, with(tcp_indicator("x", "80"), "protocol", 99), {{"code", 500}, {"message", "job_indicator.protocol: no collector for protocol 99"}}},
        {jd, with(tcp_indicator("x", "80"), "protocol", 0), {{"code", 500}, {"message", "job_indicator.protocol: no collector for protocol 0"}}},
        {jd, with(tcp_indicator("x", "80"), "arg", "notanobject"), {{"code", 500}, {"message", "job_indicator.arg: must be an object or null, not string"}}},
        {jd, with(tcp_indicator("x", "80"), "arg", 443), {{"code", 500}, {"message", "job_indicator.arg: must be an object or null, not number"}}},
        {jd, with(tcp_indicator("x", "80"), "arg", true), {{"code", 500}, {"message", "job_indicator.arg: must be an object or null, not boolean"}}},
        {jd, with(tcp_indicator("x", "80"), "arg", json::array({"443"})), {{"code", 500}, {"message", "job_indicator.arg: must be an object or null, not array"}}},
        {jd, port(7, "70000"), {{"code", 500}, {"message", port_error}}},
        {jd, port(7, "0"), {{"code", 500}, {"message", port_error}}},
        {jd, port(7, "65536"), {{"code", 500}, {"message", port_error}}},
        {jd, port(7, "-1"), {{"code", 500}, {"message", port_error}}},
        {jd, port(6, "0"), {{"code", 500}, {"message", port_error}}},
        {jd, port(6, " "), {{"code", 500}, {"message", port_error}}},
        {jd, with(port(6, "80"), "arg", nullptr), {{"code", 500}, {"message", port_error}}},
    };
    for (const auto& c : cases) {
        auto e = envelope("POST", "/job_indicator/save_with_job",
                          json{{"interval_secs", 60}, {"job_device_id", c.job_device_id}, {"job_indicator", c.indicator}}
                              .dump());
        EXPECT_EQ(e, c.answer) << c.indicator;
    }
    EXPECT_EQ(count("job_indicator"), "0");
    EXPECT_EQ(count("job_device_2_indicator"), "0");
    EXPECT_EQ(app.require<JobTargetService>()->job_count(), 0u);

    // What the collectors can use is stored: a TLS probe without a port
    // (443), the ports at both ends, an ICMP probe without an argument.
    const json good[] = {port(7, " "), port(7, "+65535"), port(6, "1"), with(port(3, "1"), "arg", nullptr)};
    for (const auto& indicator : good) {
        auto saved = save_with_job(jd, with(indicator, "name", "ok" + indicator["arg"].dump()));
        EXPECT_TRUE(saved.contains("id")) << indicator;
    }
    EXPECT_EQ(count("job_indicator"), "4");
}

// A target that does not answer in time is collected on its own slots from
// its next run on: a healthy job that shares the only ordinary slot keeps
// its period while the other's probes wait out their time-outs.
TEST_F(MonitorApi, a_target_that_timed_out_no_longer_holds_the_slots_of_the_others) {
    start_monitoring(1);
    auto scheduler = app.require<JobScheduler>();
    scheduler->set_tick_for_tests(10ms);  // periods of 60 s run every 600 ms
    ASSERT_EQ(scheduler->runner()->slow_parallelism(), 1u);
    TcpPeer hang(TcpPeer::Kind::Hanging);
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd_down = job_device();
    auto jd_up = job_device();
    auto down = save_with_job(jd_down, tcp_indicator("down", std::to_string(hang.port())));
    auto up = save_with_job(jd_up, tcp_indicator("up", std::to_string(open.port())));
    auto down_samples = [&] { return ring(jd_down, down["job_indicator_id"]).size(); };
    // The first time-out, on the ordinary slot.
    ASSERT_TRUE(eventually([&] { return down_samples() == 1; }, 10s));
    const int before = open.accepted();
    // While the second run waits out its 5 s, the healthy job runs on.
    ASSERT_TRUE(eventually([&] { return down_samples() == 2; }, 10s));
    EXPECT_GE(open.accepted() - before, 3) << "healthy probes during one time-out of the other";
}

// Inside one group, a member waiting out its time-out keeps the next one
// waiting only briefly: the healthy members behind three unreachable ones
// are probed before the first of those has timed out, and the unreachable
// ones still each get their sample in that run.
TEST_F(MonitorApi, a_member_waiting_for_an_answer_does_not_hold_back_the_rest_of_its_group) {
    TcpPeer hang(TcpPeer::Kind::Hanging);
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    // Saved before the jobs start, so that the group's first run has them all, in this order.
    const bool layout[] = {false, true, true, true, false, false};
    std::vector<std::pair<std::string, bool>> members;
    for (bool down : layout) {
        auto name = "m" + std::to_string(members.size());
        auto link = save_with_job(jd, tcp_indicator(name, std::to_string(down ? hang.port() : open.port())));
        members.emplace_back(link["job_indicator_id"], down);
    }
    start_monitoring();
    auto first_sample = [&](const std::string& indicator) {
        auto samples = ring(jd, indicator);
        return samples.empty() ? std::optional<JobIndicatorValue>() : samples.front();
    };
    ASSERT_TRUE(eventually([&] {
        return std::all_of(members.begin(), members.end(), [&](const auto& m) { return first_sample(m.first).has_value(); });
    }, 30s)) << [&] {
        std::string missing;
        for (const auto& [indicator, down] : members) {
            if (!first_sample(indicator)) missing += indicator + (down ? " (unreachable) " : " ");
        }
        return "no sample yet: " + missing;
    }();
    std::int64_t last_healthy = 0, first_down = std::numeric_limits<std::int64_t>::max();
    for (const auto& [indicator, down] : members) {
        auto sample = *first_sample(indicator);
        EXPECT_EQ(sample.success, !down) << indicator;
        if (down) first_down = std::min(first_down, sample.updated_at);
        else last_healthy = std::max(last_healthy, sample.updated_at);
    }
    EXPECT_LT(last_healthy, first_down) << "a healthy member waited for an unreachable one's time-out";
    EXPECT_EQ(open.accepted(), 3);
}

// The group's next run does not wait a period more for a member that ran
// on beside the others until its time-out: the healthy member keeps its
// period (here 6 s, longer than the time-out), and is never probed faster.
TEST_F(MonitorApi, a_member_left_waiting_at_the_end_of_a_run_does_not_push_back_the_next_run) {
    TcpPeer hang(TcpPeer::Kind::Hanging);
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    auto up = save_with_job(jd, tcp_indicator("up", std::to_string(open.port())))["job_indicator_id"].get<std::string>();
    auto down = save_with_job(jd, tcp_indicator("down", std::to_string(hang.port())))["job_indicator_id"].get<std::string>();
    app.require<JobScheduler>()->set_tick_for_tests(100ms);  // 60 s periods every 6 s
    start_monitoring();
    ASSERT_TRUE(eventually([&] { return ring(jd, up).size() >= 2; }, 20s));
    std::vector<std::int64_t> times;
    for (const auto& v : ring(jd, up)) times.push_back(v.updated_at);
    std::sort(times.begin(), times.end());
    ASSERT_EQ(ring(jd, down).size(), 1u);  // its time-out came within the first run
    EXPECT_LT(ring(jd, down).front().updated_at, times[1]);
    const auto period = times[1] - times[0];
    EXPECT_GE(period, 5880) << "probed before its period was up";
    EXPECT_LT(period, 8000) << "the next run waited a period after the unreachable member's time-out";
}

// A save of the parallelism reaches the running scheduler at once.
TEST_F(MonitorApi, a_saved_parallelism_applies_at_once) {
    start_monitoring(3);
    auto runner = app.require<JobScheduler>()->runner();
    ASSERT_EQ(runner->parallelism(), 3u);
    const json body{{"execTimeoutSecs", 30}, {"workerParallelism", 12}, {"indicatorValueCacheSize", 36}};
    EXPECT_EQ(ok_data("POST", "/config/save_job_collect", body.dump()), nullptr);
    EXPECT_EQ(runner->parallelism(), 12u);
    EXPECT_EQ(runner->slow_parallelism(), 3u);
    // Clamped by the save as stored: 0 gives 1.
    EXPECT_EQ(ok_data("POST", "/config/save_job_collect",
                      json{{"execTimeoutSecs", 30}, {"workerParallelism", 0}, {"indicatorValueCacheSize", 36}}.dump()),
              nullptr);
    EXPECT_EQ(runner->parallelism(), 1u);
}

}  // namespace
}  // namespace velmora::test
