// The SNMP collector against a real net-snmp agent on loopback: get and walk,
// reduce methods, counter rates, transforms, the failures before and after
// the request, and the built-in indicators written at start.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "collect/collector/impl/collector_snmp.hpp"
#include "monitor_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/snmpd_peer.hpp"

namespace velmora::test {
namespace snmp_collector_test {

// Feeds the SNMP collector with jobs written straight through the DAOs and checks what comes back.
// A job is a device, its SNMP profile, a job device, an indicator and a link, and the last three
// are read back into the context that a collection receives. Results take three forms: a sample
// with a value, a failed sample whose error starts with a prefix, or an exception when the
// settings are refused before a request. Tests that need the agent start it before building a job,
// because the profile copies its port. The rate test also relies on the collector remembering a
// job's last total between collections.
const std::string kCounter = std::string(SnmpdPeer::kPassRoot) + ".1.0";
// No test sets this object; the expected figures rest on it reading 7, as in 1234 + 7 = 1241.
const std::string kGauge = std::string(SnmpdPeer::kPassRoot) + ".2.0";

class SnmpCollect : public MonitorApi {
protected:
    // The base set-up runs first, then the profile DAO is added, because job() inserts a profile
    // each time.
    void SetUp() override {
        MonitorApi::SetUp();
        started<ConfigSnmpDao>();
    }

    // A device with an SNMP profile, and an SNMP job on it whose settings are `spec`.
    struct Job {
        std::string device_id;
        std::string indicator_id;
        // Filled last, once the rows exist. collect() dereferences it without a check, so a Job
        // has to come from job().
        std::optional<CollectContext> ctx;
    };
    // Writes the five rows of one SNMP job and returns its context. A port of 0 means the running
    // agent's port, or 161 when the test has no agent. The edit callback sees the finished profile
    // just before it is inserted, so it can override any default, including values the port
    // parameter cannot hold, such as 70000.
    Job job(const std::string& spec, const std::string& transform = "", std::uint16_t port = 0,
            const std::function<void(entity::config_snmp::Model&)>& edit = nullptr) {
        Job j;
        j.device_id = device();
        auto profile = entity::config_snmp::make_default();
        // Row ids are a fixed prefix plus the device id, so rows of different devices do not
        // collide and the run-once test can form the ids "jd-" and "link-" itself.
        profile.id = "snmp-" + j.device_id;
        profile.device_id = j.device_id;
        profile.enabled = true;
        profile.version = 2;
        profile.community = SnmpdPeer::kCommunity;
        profile.port = port ? port : (peer ? peer->port() : 161);
        // Without retries, and with a timeout of one second, a silent target fails after a single
        // short wait.
        profile.retries = 0;
        profile.timeout_seconds = 1;
        if (edit) edit(profile);
        run(app.require<ConfigSnmpDao>()->insert(profile));
        entity::job_device::Model jd;
        jd.id = "jd-" + j.device_id;
        jd.device_id = j.device_id;
        jd.enabled = true;
        run(app.require<JobDeviceDao>()->insert(jd));
        entity::job_indicator::Model ind;
        ind.id = "ind-" + j.device_id;
        ind.name = "snmp";
        ind.enabled = true;
        ind.protocol = 4;
        // The settings are stored as a string inside the argument, not as nested JSON. The
        // collector has to parse that text itself, which lets the tests pass malformed settings.
        ind.arg = {{"unit", ""}, {"value", spec}, {"template", {{"id", "snmp-spec"}, {"argType", 3},
                                                               {"labelI18n", "job.indicator.arg.snmp.spec"}, {"protocol", 4}}}};
        ind.parser_type = 1;
        ind.transform_expr = transform;
        ind.alert_sensitivity = 1;
        run(app.require<JobIndicatorDao>()->insert(ind));
        entity::job_device_2_indicator::Model link;
        link.id = "link-" + j.device_id;
        link.interval_secs = 60;
        link.job_device_id = jd.id;
        link.job_indicator_id = ind.id;
        run(app.require<JobDevice2IndicatorDao>()->insert(link));
        j.indicator_id = ind.id;
        // The context is built from rows fetched by id, not from the local models, so the
        // collector works on what the DAOs hold.
        j.ctx.emplace(*run_value(app.require<JobDeviceDao>()->find_by_id(jd.id)),
                      *run_value(app.require<JobIndicatorDao>()->find_by_id(ind.id)),
                      *run_value(app.require<JobDevice2IndicatorDao>()->find_by_id(link.id)));
        return j;
    }
    std::shared_ptr<CollectorSnmp> collector() { return app.require<CollectorSnmp>(); }
    std::vector<JobIndicatorValue> collect(const Job& j) { return run_value(collector()->collection(*j.ctx)); }
    // The one sample's value, or its error.
    std::string outcome(const Job& j) {
        // Any sample count other than one becomes a text such as "<0 samples>", so a comparison
        // fails with a readable result instead of an invalid index.
        auto values = collect(j);
        if (values.size() != 1) return "<" + std::to_string(values.size()) + " samples>";
        return values[0].success ? *values[0].value : "error: " + values[0].error.value_or("?");
    }
    // Returns the text of the exception that collection throws. A collection that returns normally
    // yields its sample count, which matches no expected message and so fails the comparison.
    std::string refusal(const Job& j) {
        try {
            auto values = collect(j);
            return "<" + std::to_string(values.size()) + " samples>";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Must run before job(), which reads the port. The peer is kept even if it did not start,
    // because the skip message asks it for the reason.
    bool need_agent() {
        peer = std::make_unique<SnmpdPeer>();
        return peer->started();
    }

    // Stays null in tests that never ask for an agent; job() checks for that.
    std::unique_ptr<SnmpdPeer> peer;
};

// Extra members are spliced in as raw text: the closing brace is cut off and put back after them.
// The argument is therefore a list of members without braces, for example "reduce":"avg", and may
// hold null or true as well as strings.
std::string spec(const std::string& op, const std::vector<std::string>& oids, const std::string& more = "") {
    nlohmann::json j = {{"op", op}, {"oids", oids}};
    auto text = j.dump();
    if (!more.empty()) text = text.substr(0, text.size() - 1) + "," + more + "}";
    return text;
}

TEST_F(SnmpCollect, gets_and_walks_reduce_and_transform) {
    if (!need_agent()) GTEST_SKIP() << "no SNMP agent: " << peer->why();
    peer->set_counter(1234);
    // The agent's default sysName is the host name.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string root = SnmpdPeer::kPassRoot;
    struct Case {
        std::string spec;
        std::string transform;
        std::string expected;
    };
    // With the counter at 1234 and the gauge at 7, the walk averages 1241 / 2 = 620.5, and the
    // doubled sum is 2482. Several values without a reduce method are an error, while a single row
    // needs none and a null method counts as absent. Operation and method names are
    // case-sensitive. The walk over root and "1.x" reports the bad format and not the count, so
    // OIDs are checked before the one-root rule.
    const Case cases[] = {
        {spec("get", {kCounter}), "", "1234"},
        {spec("get", {"1.3.6.1.2.1.1.5.0"}), "", host},
        {spec("walk", {root}, R"("reduce":"avg")"), "", "620.5"},
        {spec("walk", {root}, R"("reduce":"sum")"), "value * 2", "2482"},
        {spec("get", {kCounter, kGauge}, R"("reduce":"sum")"), "", "1241"},
        {spec("get", {kCounter, kGauge}, R"("reduce":"max")"), "", "1234"},
        {spec("get", {kCounter, kGauge}, R"("reduce":"count")"), "", "2"},
        {spec("walk", {root + ".2"}), "", "7"},
        {spec("get", {kGauge}, R"("reduce":null)"), "value / 2", "3.5"},
        {spec("walk", {root}), "", "error: SNMP collection failed: 2 values returned, a reduce method must be specified (sum/avg/max/min/count/first)"},
        {spec("get", {kCounter, kGauge}), "", "error: SNMP collection failed: 2 values returned, a reduce method must be specified (sum/avg/max/min/count/first)"},
        {spec("walk", {kGauge}), "", "error: SNMP collection failed: walk " + kGauge + " returned no rows, check that the OID exists"},
        {spec("get", {"1.3.6.1.2.1.1.5.0"}, R"("reduce":"first")"), "", "error: SNMP collection failed: OID 1.3.6.1.2.1.1.5.0 has value type STRING, not a number, cannot aggregate"},
        {spec("get", {root + ".9.0"}), "", "error: SNMP collection failed: OID " + root + ".9.0 returned noSuchInstance, the object does not exist on the target device"},
        {spec("GET", {kCounter}), "", "error: SNMP collection failed: unknown operation op=\"GET\", supported: get/walk"},
        {spec("Walk", {kCounter}), "", "error: SNMP collection failed: unknown operation op=\"Walk\", supported: get/walk"},
        {spec("get", {kCounter, kGauge}, R"("reduce":"Sum")"), "", "error: SNMP collection failed: unknown reduce method reduce=\"Sum\", supported: first/sum/avg/max/min/count"},
        {spec("walk", {root, root}), "", "error: SNMP collection failed: walk accepts exactly one root OID, got 2"},
        {spec("walk", {root, "1.x"}), "", "error: SNMP collection failed: invalid OID format: 1.x"},
        {spec("get", {}), "", "error: SNMP collection failed: oids cannot be empty"},
        {spec("get", {kCounter}), "value *", "error: value transform script failed, fix it and retry: "},
    };
    for (const auto& c : cases) {
        auto got = outcome(job(c.spec, c.transform));
        // A trailing blank in the expected text marks it as a prefix, used where the script
        // engine's own message follows. back() requires the expected text not to be empty.
        if (c.expected.back() == ' ') {
            EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.spec << " gave " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.spec;
        }
    }
    // sysUpTime in hundredths of a second, shown as seconds.
    auto uptime = outcome(job(spec("get", {"1.3.6.1.2.1.1.3.0"}), "value / 100"));
    // The end pointer must reach the terminator, so trailing text such as a unit fails. The bound
    // of an hour holds because the agent was started by this test.
    char* end = nullptr;
    double seconds = std::strtod(uptime.c_str(), &end);
    EXPECT_TRUE(end && *end == '\0' && seconds >= 0 && seconds < 3600) << uptime;
}

// The rate is taken on the reduced total, not on each OID. With the gauge at 7 the totals run
// 1007, 7007, 17 and 17, giving no sample, a rate, no sample and then 0.
TEST_F(SnmpCollect, a_rate_needs_a_baseline_and_a_lower_counter_restarts_it) {
    if (!need_agent()) GTEST_SKIP() << "no SNMP agent: " << peer->why();
    auto level = spdlog::get_level();
    // Lets messages logged at debug level reach the capture; the previous level is put back at the
    // end.
    spdlog::set_level(spdlog::level::debug);
    LogCapture log;
    // The agent reuses its last pass output when the same command repeats:
    // reading the gauge first makes every read of the counter a new command.
    auto j = job(spec("get", {kGauge, kCounter}, R"("reduce":"sum","rate":true)"));
    const auto job_id = j.ctx->job_id();
    peer->set_counter(1000);
    // The first total has nothing to be compared with. The result is an empty list and not a
    // failed sample.
    EXPECT_TRUE(collect(j).empty());
    EXPECT_EQ(log.count("[snmp] job_id=" + job_id + " 首个计数器样本已缓存，等待下一轮计算速率"), 1u);

    // Guarantees a minimum interval between the two readings, which gives the upper limit below:
    // 6000 / 0.2 = 30000 per second.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer->set_counter(7000);
    // Taken after the sleep, so the lower limit adds the 0.2 s back.
    auto t0 = std::chrono::steady_clock::now();
    auto rate = collect(j);
    ASSERT_EQ(rate.size(), 1u);
    ASSERT_TRUE(rate[0].success) << rate[0].error.value_or("");
    double per_second = std::stod(*rate[0].value);
    // 6000 over at least 0.2 s and at most the time the test took.
    EXPECT_LE(per_second, 6000 / 0.2);
    // The extra 2 s cover time not measured, such as the first collection. If the second one took
    // no time, the limit would be 6000 / 2.2, about 2727 per second.
    EXPECT_GT(per_second, 6000 / (0.2 + std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() + 2));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The total falls from 7007 to 17. A drop gives no sample, neither a negative rate nor a guess
    // at a wrapped one, and 17 becomes the new baseline.
    peer->set_counter(10);
    EXPECT_TRUE(collect(j).empty());
    EXPECT_EQ(log.count("[snmp] job_id=" + job_id + " 计数器回绕或重置（7007 -> 17），本轮重建基线"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A result of 0 also proves that the baseline was replaced: measured against 7007, the total
    // of 17 would again count as a drop and give no sample.
    EXPECT_EQ(outcome(j), "0") << "an unchanged counter has the rate 0";
    spdlog::set_level(level);
}

TEST_F(SnmpCollect, format_number_rounds_to_four_places_and_names_non_numbers) {
    // Rounding comes first and trailing zeros are dropped: 3.14159 gives 3.1416, while 2.00001
    // becomes 2.0000 and is shown as 2. A whole number too large for 64 bits is held at the
    // largest signed value, as 1e300 shows.
    const std::pair<double, const char*> cases[] = {
        {2.00000000001, "2"}, {2.00001, "2"}, {2.5, "2.5"}, {12.5, "12.5"}, {3.14159, "3.1416"}, {0.00001, "0"},
        {7.000049, "7"}, {-3.0, "-3"}, {1e300, "9223372036854775807"}, {std::nan(""), "NaN"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
    };
    for (auto [x, text] : cases) EXPECT_EQ(CollectorSnmp::format_number(x), text) << x;
}

// These problems are thrown by the collection itself, so refusal() reads them. No agent is needed.
TEST_F(SnmpCollect, failures_before_any_request_are_errors_without_prefix) {
    const auto good = spec("get", {kCounter});
    struct Case {
        std::string spec;
        std::function<void(entity::config_snmp::Model&)> edit;
        std::string message;
    };
    // The first five cases spoil the settings text and leave the profile valid; the rest keep good
    // settings and spoil one profile field. Blank settings have a message of their own and are not
    // reported as bad JSON, and a community of blanks counts as empty.
    const Case cases[] = {
        {"   ", nullptr, "this indicator has no SNMP collection parameters configured"},
        {"{", nullptr, "SNMP collection parameters are not valid JSON: "},
        {R"({"oids":["1.3"]})", nullptr, "SNMP collection parameters are not valid JSON: missing field `op`"},
        {R"({"op":"get","op":"walk","oids":["1.3"]})", nullptr, "SNMP collection parameters are not valid JSON: duplicate field `op`"},
        {R"({"op":"get","oids":"1.3"})", nullptr, "SNMP collection parameters are not valid JSON: field `oids` must be an array of strings"},
        {good, [](auto& p) { p.enabled = false; }, "SNMP is not enabled on this device; enable it and set the community on the device edit page"},
        {good, [](auto& p) { p.community = "   "; }, "SNMP community is empty"},
        {good, [](auto& p) { p.version = 3; }, "operation not supported by protocol version: unsupported SNMP version: 3"},
        {good, [](auto& p) { p.port = 70000; }, "SNMP connection initialization failed: port 70000 is out of range"},
    };
    for (const auto& c : cases) {
        auto got = refusal(job(c.spec, "", 0, c.edit));
        // The same convention as for the samples: a trailing blank means that the parser's own
        // wording follows and is not compared.
        if (c.message.back() == ' ') {
            EXPECT_EQ(got.rfind(c.message, 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
    // A host of blanks, then no profile at all.
    auto blank = job(good);
    // The context was built before this change, and the new host still takes effect, so the
    // collector looks up the device when it collects. The SQL bypasses the DAO, hence the reload
    // that follows.
    RawDb(file).exec("UPDATE device SET host = '  ' WHERE id = '" + blank.device_id + "'");
    run(app.require<DeviceDao>()->load());
    EXPECT_EQ(refusal(blank), "device has no IP or hostname configured");
    auto bare = job(good);
    // The profile is also looked up at collection time; once its row is deleted and the DAO
    // reloaded, the existing context finds none.
    RawDb(file).exec("DELETE FROM config_snmp WHERE device_id = '" + bare.device_id + "'");
    run(app.require<ConfigSnmpDao>()->load());
    EXPECT_EQ(refusal(bare), "device has no SNMP config; enable SNMP on the device edit page");
}

TEST_F(SnmpCollect, silence_fails_the_sample_and_collection_goes_on) {
    // A bound UDP socket that never answers.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so bind picks a free one and getsockname then reads it back. Being bound
    // matters: a closed port could answer with an ICMP error instead of silence.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket address holds the port in network byte order, while job() expects host order.
    auto j = job(spec("get", {kCounter}), "", ntohs(a.sin_port));
    // A timeout happens after the request was sent, so it is a failed sample with the prefix and
    // not an exception.
    EXPECT_EQ(outcome(j), "error: SNMP collection failed: request timed out");
    ::close(fd);
}

TEST_F(SnmpCollect, built_in_indicators_are_written_once_and_come_back_when_deleted) {
    LogCapture log;
    auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::debug);
    run_async(collector()->start());
    // Runs parallel to the units below: index i names an indicator and its expected display unit.
    // The first id must also be the first one the route lists.
    const char* ids[] = {"snmp-default-cpu-load", "snmp-default-mem-avail", "snmp-default-uptime",
                         "snmp-default-if-in",    "snmp-default-if-out",    "snmp-default-tcp-estab"};
    const int units[] = {0, 1, 4, 2, 2, 0};
    for (int i = 0; i < 6; ++i) {
        // The count comes back as text. The condition pins the flags together with the id, so an
        // indicator written with alerts on or not marked as default counts as 0.
        EXPECT_EQ(count("job_indicator", std::string("id = '") + ids[i] + "' AND display_unit = " + std::to_string(units[i]) +
                                             " AND is_default = 1 AND enabled = 1 AND alert_enabled = 0 AND protocol = 4"),
                  "1")
            << ids[i];
        EXPECT_EQ(log.count(std::string("[snmp] 内置指标模板已写入: ") + ids[i]), 1u);
    }
    // Checks one built-in in full: the settings are stored as text, and the transform turns
    // hundredths of a second into seconds.
    auto uptime = run_value(app.require<JobIndicatorDao>()->find_by_id("snmp-default-uptime"))->get();
    EXPECT_EQ(uptime.arg["value"], R"({"op":"get","oids":["1.3.6.1.2.1.1.3.0"]})");
    EXPECT_EQ(uptime.arg["template"]["argType"], 3);
    EXPECT_EQ(uptime.transform_expr, "value / 100");
    // The default indicators are listed by their route, in sort order.
    auto defaults = ok_data("GET", "/job_indicator/select_default");
    ASSERT_EQ(defaults.size(), 6u);
    EXPECT_EQ(defaults[0]["id"], ids[0]);

    // One built-in is deleted and another renamed before the second start. Start decides by id, so
    // it restores the missing one and leaves the edited one with its new name.
    RawDb(file).exec("DELETE FROM job_indicator WHERE id = 'snmp-default-uptime'");
    RawDb(file).exec("UPDATE job_indicator SET name = 'Mine' WHERE id = 'snmp-default-cpu-load'");
    // The rows were changed behind the DAO; without the reload, start could still see the deleted
    // indicator.
    run(app.require<JobIndicatorDao>()->load());
    // A new capture keeps the messages of the first start out of these counts.
    LogCapture again;
    run_async(collector()->start());
    EXPECT_EQ(again.count("[snmp] 内置指标模板已写入: snmp-default-uptime"), 1u);
    EXPECT_EQ(again.count("[snmp] 内置指标模板已写入: snmp-default-cpu-load"), 0u);
    EXPECT_EQ(count("job_indicator", "id = 'snmp-default-uptime'"), "1");
    EXPECT_EQ(count("job_indicator", "id = 'snmp-default-cpu-load' AND name = 'Mine'"), "1");
    spdlog::set_level(level);
}

TEST_F(SnmpCollect, run_once_answers_the_uptime_in_seconds) {
    if (!need_agent()) GTEST_SKIP() << "no SNMP agent: " << peer->why();
    start_monitoring();
    run_async(collector()->start());
    auto j = job(spec("get", {"1.3.6.1.2.1.1.3.0"}), "value / 100");
    // The rows were inserted through the DAOs after monitoring had started, so the job device is
    // started explicitly before the route is asked to run its link.
    run(app.require<JobTargetService>()->start_job_device("jd-" + j.device_id));
    auto samples = ok_data("POST", "/job_device_2_indicator/run_once/link-" + j.device_id);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["success"], true) << samples;
    // Ties the sample to the indicator created here, not to one of the built-ins that start has
    // just written.
    EXPECT_EQ(samples[0]["job_indicator_id"], j.indicator_id);
}

}  // namespace
}  // namespace velmora::test
