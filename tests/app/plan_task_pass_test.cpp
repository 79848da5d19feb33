// One pass of the plan tick at a chosen moment over the stored task rows:
// which tasks it finds due, in local time with the offset of that moment.
#include "app/ai_data_fixture.hpp"

#include <ctime>

#include "ai/flow/flow_plan_task.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_tz.hpp"

namespace velmora::test {
namespace plan_task_pass_test {

// Milliseconds of a UTC wall time.
std::int64_t utc_ms(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    // The zero-initialised tm leaves tm_isdst and the derived fields at 0. Years count from 1900
    // and months from 0, so 15 June 2026 is stored as tm_year 126 and tm_mon 5.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC whatever the TZ setting, so the value is the same inside and
    // outside a ScopedTz; mktime would shift it by the local offset.
    return std::int64_t(::timegm(&tm)) * 1000 + ms;
}

// A daily row that is due at 09:00 local time, since 540 minutes are 9 * 60. Each test row starts
// from it and changes only the fields it is about, so a task missing from a result points to that
// one change.
entity::ai_plan_task::Model task(std::string id) {
    entity::ai_plan_task::Model t;
    t.id = std::move(id);
    t.name = t.id;
    t.enabled = true;
    t.prompt = "p";
    t.ai_provide_id = "m";
    t.schedule_kind = 1;
    t.time_minute = 540;  // 09:00
    return t;
}

TEST_F(AiDataApi, APassFindsTheTasksDueAtItsMomentInLocalTime) {
    ScopedTz berlin("Europe/Berlin");
    // Monday 15 June 2026, summer time: 09:00 local is 07:00 UTC.
    const auto at_0900_10200 = utc_ms(2026, 6, 15, 7, 0, 10, 200);
    // The last run lies in Monday's due minute. The row is therefore left out of the later Monday
    // moments, though they are within the five minutes, and is due again on Tuesday.
    auto ran_at_0900 = task("ran-at-0900");
    ran_at_0900.last_run_at = at_0900_10200;
    auto off = task("off");
    off.enabled = false;
    auto kind0 = task("kind0");
    kind0.schedule_kind = 0;
    auto kind4 = task("kind4");
    kind4.schedule_kind = 4;
    auto day8 = task("day8");
    day8.cycle_day = 8;
    auto comma = task("comma");
    comma.schedule_kind = 2;
    comma.interval_hours = 1;
    comma.weekdays = ",";
    auto monday = task("monday");
    monday.cycle_day = 1;
    auto hourly = task("hourly");
    hourly.schedule_kind = 2;
    hourly.interval_hours = 1;
    hourly.weekdays = " 1 , x";
    // The elements of an initializer list are const, so each row is copied by value first and that
    // copy is moved into the insert.
    for (auto row : {task("daily"), ran_at_0900, off, kind0, kind4, day8, comma, monday, hourly}) {
        run(dao<AiPlanTaskDao>()->insert(std::move(row)));
    }

    FlowPlanTask::Parts parts;
    parts.tasks = dao<AiPlanTaskDao>();
    const FlowPlanTask flow(std::move(parts));
    using Ids = std::vector<std::string>;
    // The moments test the edges of the window: 09:04:59 is 299 seconds after the minute and still
    // due, 09:06 is not. The hourly task has no minute to wait for, so it is due even at 08:59. It
    // drops out on Tuesday because its weekday list holds just Monday once blanks and the "x" are
    // passed over.
    struct Case {
        const char* when;
        std::int64_t now;
        Ids due;
    } cases[] = {
        {"09:04:59, a process just started", utc_ms(2026, 6, 15, 7, 4, 59), {"daily", "monday", "hourly"}},
        {"09:06, past the five minutes", utc_ms(2026, 6, 15, 7, 6, 0), {"hourly"}},
        {"09:00:40.350, after the 09:00:10.200 run", utc_ms(2026, 6, 15, 7, 0, 40, 350),
         {"daily", "monday", "hourly"}},
        {"08:59, before the minute", utc_ms(2026, 6, 15, 6, 59, 0), {"hourly"}},
        {"Tuesday 09:01", utc_ms(2026, 6, 16, 7, 1, 0), {"daily", "ran-at-0900"}},
    };
    for (const auto& c : cases) {
        auto due = run(flow.due_ids(c.now));
        // The order of the ids is not part of the check, so both lists are sorted.
        std::sort(due.begin(), due.end());
        auto expected = c.due;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(due, expected) << c.when;
    }
}

TEST_F(AiDataApi, TheSummaryIsTheNewestFinishedSegmentTrimmedToTwoHundredCharacters) {
    FlowPlanTask::Parts parts;
    parts.items = items();
    const FlowPlanTask flow(std::move(parts));
    // 503 bytes in all: without its blanks the text has 500 characters, and the first 200 are the
    // 150 a's and 50 of the b's.
    const std::string long_text = "  " + std::string(150, 'a') + std::string(350, 'b') + " ";
    struct Case {
        const char* chat;
        std::vector<Item> rows;
        std::optional<std::string> summary;
    } cases[] = {
        {"long", {item("l1", 71, 1, {{"delta", "older"}}, "long"), item("l2", 71, 2, {{"delta", long_text}}, "long"),
                  item("l3", 65, 3, {{"message", "m"}}, "long")},
         std::string(150, 'a') + std::string(50, 'b')},
        {"blank", {item("b1", 71, 1, {{"delta", "kept text"}}, "blank"), item("b2", 71, 2, {{"delta", " \n "}}, "blank")},
         std::nullopt},
        {"none", {item("n1", 65, 1, {{"message", "m"}}, "none")}, std::nullopt},
        {"not text", {item("t1", 71, 1, {{"delta", "x"}}, "not text"), item("t2", 71, 2, {{"delta", 5}}, "not text")},
         std::nullopt},
        {"wide", {item("w1", 71, 1, {{"delta", " 诊断" + std::string(30, 'z')}}, "wide")}, "诊断" + std::string(30, 'z')},
    };
    for (const auto& c : cases) {
        for (const auto& row : c.rows) store(row);
        EXPECT_EQ(run(flow.resolve_summary(c.chat)), c.summary) << c.chat;
    }
    // Counted in characters, not bytes.
    store(item("u1", 71, 1, {{"delta", std::string(300, 'x').replace(0, 3, "日")}}, "units"));
    // The first three x's became one three-byte character, so the text has 298 characters in 300
    // bytes. A cut at 200 characters keeps 202 bytes; a cut at 200 bytes would lose two x's.
    auto units = run(flow.resolve_summary("units"));
    ASSERT_TRUE(units);
    EXPECT_EQ(*units, "日" + std::string(199, 'x'));
}

TEST_F(AiDataApi, ADueTaskWithARunInProgressIsRefusedAndLoggedAndAGoneTaskMakesNothing) {
    LogCapture logs;
    auto daily = task("busy");
    run(dao<AiPlanTaskDao>()->insert(daily));
    FlowPlanTask::Parts parts;
    parts.tasks = dao<AiPlanTaskDao>();
    parts.running = create_running_map();
    parts.run_reqs = create_run_req_map();
    parts.running->put("busy", true);  // a run of the task is in progress
    const FlowPlanTask flow(std::move(parts));

    ScopedTz berlin("Europe/Berlin");
    run(flow.tick(utc_ms(2026, 6, 15, 7, 1, 0)));
    const std::string refused = "[ai] 任务执行失败 task=busy error=task is already running";
    // Polled, because the refusal need not be in the log by the time tick returns. The row counts
    // below are read after it, when the attempt is known to be over.
    EXPECT_TRUE(eventually([&] { return logs.count(refused) == 1; })) << testing::PrintToString(logs.lines());
    EXPECT_EQ(count("ai_plan_run"), "0");
    EXPECT_EQ(count("ai_plan_task", "last_run_at = 0"), "1") << "the refused run marks nothing";

    // A task deleted after the pass found it due.
    EXPECT_EQ(error_of(flow.run_task("gone")), "plan task not found: gone");
    EXPECT_EQ(count("ai_chat"), "0");
    EXPECT_EQ(count("ai_plan_run"), "0");
}

}  // namespace
}  // namespace velmora::test
