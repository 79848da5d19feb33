// A restart of the real program rebuilds every collection job from the
// stored rows and hands out the collection gap once.
#include <nlohmann/json.hpp>

#include <regex>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "collect/tcp_peer.hpp"
#include "http_client.hpp"
#include "monitor_rows.hpp"
#include "process_fixture.hpp"

namespace velmora::test {
namespace monitor_restart_test {

using nlohmann::json;
using boost::beast::http::verb;

using MonitorRestart = ProcessTest;

TEST_F(MonitorRestart, rebuilds_jobs_from_stored_rows_and_reports_the_gap_once) {
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto& first = launch();
    ASSERT_TRUE(ready(first)) << first.output();
    json device = {{"id", ""}, {"name", "probe"}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0},
                   {"profile", nullptr}, {"updated_at", 0}};
    auto saved = data_of(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()));
    const std::string device_id = saved["device"]["id"];
    EXPECT_EQ(data_of(http_call(verb::post, "/job_device/save_batch", json::array({device_id}).dump())), 1);
    auto jd = data_of(http_call(verb::get, "/job_device/select_all"))[0]["id"].get<std::string>();
    auto on = data_of(http_call(verb::post, "/job_indicator/save_with_job",
                                json{{"interval_secs", 3600}, {"job_device_id", jd},
                                     {"job_indicator", tcp_indicator("on", open.port(), true)}}.dump()));
    // Another period, so another group: a job that joins a running group
    // waits for that group's next run, and the two would race at the restart.
    auto off = data_of(http_call(verb::post, "/job_indicator/save_with_job",
                                 json{{"interval_secs", 7200}, {"job_device_id", jd},
                                      {"job_indicator", tcp_indicator("off", open.port(), false)}}.dump()));
    // No gap on a first start.
    EXPECT_EQ(data_of(http_call(verb::get, "/job_device/take_collect_gap")), 0);
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(10s)) << first.output();

    // The last heartbeat was two hours ago.
    RawDb(DataConnFactory::db_file(data)).exec(
        "UPDATE config SET job_heartbeat_at = " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       7'200'000));
    auto& second = launch();
    ASSERT_TRUE(ready(second)) << second.output();
    ASSERT_TRUE(eventually([&] { return log().find("[collect] init job 2 size, added 2") != std::string::npos; }))
        << log();
    EXPECT_NE(log().find("[collect] 采集中断 72"), std::string::npos) << log();

    // Both jobs are scheduled; the disabled one is skipped at its run.
    const std::string on_ind = on["job_indicator_id"], off_ind = off["job_indicator_id"];
    json metrics;
    ASSERT_TRUE(eventually([&] {
        metrics = data_of(http_call(verb::post, "/job_device/select_metric/" + jd, json::array({on_ind, off_ind}).dump()));
        return metrics[0]["status"] == 1;
    }, 30s)) << metrics << "\n" << log();
    EXPECT_EQ(metrics[1]["status"], 0);
    // The disabled job still runs when asked to.
    auto sample = data_of(http_call(verb::post, "/job_device_2_indicator/run_once/" + off["id"].get<std::string>()));
    ASSERT_EQ(sample.size(), 1u);
    EXPECT_EQ(sample[0]["success"], true);

    auto gap = data_of(http_call(verb::get, "/job_device/take_collect_gap"));
    EXPECT_GE(gap.get<std::int64_t>(), 7'200'000);
    EXPECT_LT(gap.get<std::int64_t>(), 7'300'000);
    EXPECT_EQ(data_of(http_call(verb::get, "/job_device/take_collect_gap")), 0);
}

}  // namespace
}  // namespace velmora::test
