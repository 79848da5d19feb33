// The alert history on a running local server over a real app.db: read by
// indexed queries with only the open episodes in memory, kept within its
// retention, and episode writes that fail (a full disk, made here by a
// trigger that refuses them as SQLite does) retried at the next sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alert_fixture.hpp"
#include "core/time_util.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace alert_history_test {

using AlertHistory = AlertFixture;
using Alert = entity::job_indicator_alert::Model;

constexpr std::int64_t kDay = 86'400'000;

Alert episode(std::string id, std::string jd, std::string indicator, std::int64_t alert_at, std::int16_t status) {
    Alert a;
    a.id = std::move(id);
    a.status = status;
    a.alert_at = alert_at;
    a.alert_rule_op = 1;
    a.alert_value = "9";
    a.fire_type = 2;
    a.job_device_id = std::move(jd);
    a.alert_threshold = "5";
    a.job_indicator_id = std::move(indicator);
    if (status == 2) a.resolved_at = alert_at + 1;
    return a;
}

void store(JobIndicatorAlertDao& dao, std::vector<Alert> rows) {
    for (std::size_t at = 0; at < rows.size(); at += 1000) {
        std::vector<Alert> part(rows.begin() + at, rows.begin() + std::min(rows.size(), at + 1000));
        run(dao.insert_batch(std::move(part)));
    }
}

std::vector<std::string> ids_of(const nlohmann::json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
}

TEST_F(AlertHistory, lists_come_from_the_table_and_only_open_episodes_stay_in_memory) {
    auto a = job(1, "5", 1);
    auto dao = app.require<JobIndicatorAlertDao>();
    const auto now = time_util::now_millis();
    std::vector<Alert> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(episode("a" + std::to_string(100 + i), a.jd, a.indicator_id, now - 1000 + i, 2));
    rows.push_back(episode("open-a", a.jd, a.indicator_id, now, 1));
    rows.push_back(episode("open-b", "jd-other", "ind-other", now - 5000, 1));
    rows.push_back(episode("old-b", "jd-other", "ind-other", now - 6000, 2));
    store(*dao, rows);
    run(dao->load());
    EXPECT_EQ(dao->cache_map().size(), 2u);

    EXPECT_EQ(ids_of(ok_data("GET", "/job_indicator_alert/select_recent/4")),
              (std::vector<std::string>{"open-a", "a139", "a138", "a137"}));
    auto pair = ok_data("GET", "/job_indicator_alert/select_by_job_device_id/" + a.jd + "/job_indicator_id/" + a.indicator_id);
    ASSERT_EQ(pair.size(), 41u);
    EXPECT_EQ(pair[0]["id"], "open-a");
    EXPECT_EQ(pair[0]["job_indicator"]["name"], "CPU");
    EXPECT_EQ(pair[40]["id"], "a100");
    EXPECT_EQ(ids_of(ok_data("GET", "/job_indicator_alert/select_by_job_device_id/jd-other/job_indicator_id/ind-other")),
              (std::vector<std::string>{"open-b", "old-b"}));
    EXPECT_EQ(ok_data("GET", "/job_indicator_alert/select/a120")["id"], "a120");
    EXPECT_EQ(ok_data("GET", "/job_indicator_alert/select_all").size(), 43u);
    // The metric of the pair carries its open episode.
    auto metric = ok_data("POST", "/job_device/select_metric/" + a.jd, nlohmann::json::array({a.indicator_id}).dump());
    EXPECT_EQ(metric[0]["alert"]["id"], "open-a");

    // Closing an episode by any write takes it out of memory; reopening brings it back.
    auto row = ok_data("GET", "/job_indicator_alert/select/open-b");
    row["status"] = 2;
    ok_data("POST", "/job_indicator_alert/update", row.dump());
    EXPECT_EQ(dao->cache_map().size(), 1u);
    row["status"] = 1;
    ok_data("POST", "/job_indicator_alert/update", row.dump());
    EXPECT_EQ(dao->cache_map().size(), 2u);
    EXPECT_EQ(ok_data("POST", "/job_indicator_alert/delete_batch", R"(["open-b","a100"])"), 2);
    EXPECT_EQ(dao->cache_map().size(), 1u);
    EXPECT_EQ(count("job_indicator_alert"), "41");
}

TEST_F(AlertHistory, closed_episodes_beyond_age_or_count_are_pruned_in_batches_and_open_ones_stay) {
    auto dao = app.require<JobIndicatorAlertDao>();
    const auto now = time_util::now_millis();
    std::vector<Alert> rows;
    // More old rows than one batch deletes.
    const int old_rows = static_cast<int>(AlertEvaluator::kPruneBatch) * 2 + 300;
    for (int i = 0; i < old_rows; ++i) rows.push_back(episode("old" + std::to_string(i), "jd", "ind", now - 100 * kDay + i, 2));
    rows.push_back(episode("open-old", "jd", "ind", now - 200 * kDay, 1));
    for (int i = 0; i < 30; ++i) rows.push_back(episode("new" + std::to_string(100 + i), "jd", "ind", now - 1000 + i, 2));
    store(*dao, rows);

    EXPECT_EQ(run(prune_alert_history(dao, AlertRetention{90, 20})), static_cast<std::uint64_t>(old_rows + 10));
    EXPECT_EQ(count("job_indicator_alert", "id LIKE 'old%'"), "0");
    EXPECT_EQ(count("job_indicator_alert", "id = 'open-old'"), "1");
    EXPECT_EQ(count("job_indicator_alert", "id LIKE 'new%'"), "20");
    EXPECT_EQ(count("job_indicator_alert", "id IN ('new109', 'new110')"), "1");  // the newest 20 stay
    EXPECT_EQ(run(prune_alert_history(dao, AlertRetention{90, 20})), 0u);

    // The defaults apply in the background once the evaluator has started.
    store(*dao, {episode("older", "jd", "ind", now - 91 * kDay, 2), episode("kept", "jd", "ind", now - 89 * kDay, 2)});
    run_async(app.require<AlertEvaluator>()->start());
    ASSERT_TRUE(eventually([&] { return count("job_indicator_alert", "id = 'older'") == "0"; }));
    EXPECT_EQ(count("job_indicator_alert", "id = 'kept'"), "1");

    // A retention saved in the settings is applied at once, not at the next hourly pass.
    store(*dao, {episode("recent", "jd", "ind", now - 29 * kDay, 2)});
    ok_data("POST", "/config/save_job_alert", R"({"retentionDays":30})");
    ASSERT_TRUE(eventually([&] { return count("job_indicator_alert", "id = 'kept'") == "0"; }));
    EXPECT_EQ(count("job_indicator_alert", "id = 'recent'"), "1");
    ok_data("POST", "/config/save_job_alert", R"({"retentionRows":1000})");
    EXPECT_EQ(count("job_indicator_alert", "id = 'recent'"), "1");
}

// An episode whose row cannot be written stays open in memory, is logged
// once and stored at the next sample; the one-shot run answers the failure.
TEST_F(AlertHistory, a_failed_episode_write_is_logged_once_answered_and_retried_at_the_next_sample) {
    start_monitoring();
    TcpPeer open(TcpPeer::Kind::Accepting);
    auto jd = job_device();
    auto indicator = tcp_indicator("cpu", std::to_string(open.port()));
    indicator["alert_enabled"] = true;
    indicator["alert_rule_op"] = 2;
    indicator["alert_threshold"] = "0";
    RawDb(file).exec("CREATE TRIGGER full BEFORE INSERT ON job_indicator_alert "
                     "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    LogCapture log;
    auto link = save_with_job(jd, indicator);
    const std::string indicator_id = link["job_indicator_id"];
    ASSERT_TRUE(eventually([&] { return !ring(jd, indicator_id).empty(); }));
    // The evaluator's own line; the answers' failures are logged at the HTTP edge besides.
    auto not_stored = [&] {
        auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("not stored: ") != std::string::npos && l.find("retried at the next sample") != std::string::npos;
        });
    };
    ASSERT_TRUE(eventually([&] { return not_stored() == 1; }));

    const std::string run_once = "/job_device_2_indicator/run_once/" + link["id"].get<std::string>();
    for (int i = 0; i < 2; ++i) {
        auto answer = envelope("POST", run_once);
        EXPECT_EQ(answer["code"], 500) << answer;
        EXPECT_NE(answer["message"].get<std::string>().find("alert open of job_device=" + jd), std::string::npos) << answer;
        EXPECT_NE(answer["message"].get<std::string>().find("database or disk is full"), std::string::npos) << answer;
    }
    EXPECT_EQ(count("job_indicator_alert"), "0");
    EXPECT_EQ(not_stored(), 1);
    EXPECT_EQ(ring(jd, indicator_id).size(), 3u);  // every sample is kept all the same

    RawDb(file).exec("DROP TRIGGER full");
    auto answer = envelope("POST", run_once);
    EXPECT_EQ(answer["code"], 200) << answer;
    EXPECT_EQ(count("job_indicator_alert", "status = 1"), "1");
    EXPECT_EQ(envelope("POST", run_once)["code"], 200);
    EXPECT_EQ(count("job_indicator_alert"), "1");
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("stored after a failed write") != std::string::npos; }),
              1);
    EXPECT_EQ(not_stored(), 1);
}

}  // namespace
}  // namespace velmora::test
