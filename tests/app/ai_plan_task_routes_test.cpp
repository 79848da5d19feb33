// Plan tasks and their runs over the local API: the checks of a save and
// their order, the save's stamp and event, deletion with and of runs, the
// run lists with their tasks' names, and the runner's last-run stamp.
#include "app/ai_data_fixture.hpp"

#include "ai/service/service_ai_plan_task.hpp"
#include "core/time_util.hpp"

namespace velmora::test {
namespace ai_plan_task_routes_test {

using nlohmann::json;

json task(json changes = json::object()) {
    json t = {{"id", ""},          {"name", "nightly"},     {"enabled", true},  {"prompt", "check disks"},
              {"workspace_dir", nullptr}, {"ai_provide_id", "p1"}, {"schedule_kind", 1}, {"cycle_day", 0},
              {"time_minute", 0},  {"interval_hours", 0},   {"weekdays", ""},   {"once_at", 0},
              {"last_run_at", 0},  {"updated_at", 7}};
    t.update(changes);
    return t;
}

json failure(const std::string& message) { return json{{"code", 500}, {"message", message}}; }

TEST_F(AiDataApi, SaveChecksTheTaskInOrderAndStoresNothingItRefuses) {
    struct Case {
        json changes, expected;
    } refused[] = {
        {{{"name", " \t"}, {"prompt", ""}}, json{{"code", 40039}, {"message", nullptr}}},
        {{{"prompt", "  "}, {"ai_provide_id", ""}}, failure("prompt must not be empty")},
        {{{"ai_provide_id", " "}, {"schedule_kind", 4}}, failure("please select an execution model")},
        {{{"cycle_day", 8}, {"time_minute", 1440}}, failure("invalid cycle weekday: 8")},
        {{{"cycle_day", -1}}, failure("invalid cycle weekday: -1")},
        {{{"cycle_day", 0}, {"time_minute", 1440}}, failure("invalid execution time: 1440")},
        {{{"time_minute", -5}}, failure("invalid execution time: -5")},
        {{{"schedule_kind", 2}, {"interval_hours", 0}}, failure("invalid interval hours: 0")},
        {{{"schedule_kind", 2}, {"interval_hours", 721}}, failure("invalid interval hours: 721")},
        {{{"schedule_kind", 3}, {"once_at", 0}}, failure("invalid one-time execution time")},
        {{{"schedule_kind", 3}, {"once_at", -1}}, failure("invalid one-time execution time")},
        {{{"schedule_kind", 4}}, failure("unknown schedule kind: 4")},
        {{{"schedule_kind", 0}}, failure("unknown schedule kind: 0")},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(envelope("POST", "/ai_plan_task/save", task(c.changes).dump()), c.expected) << c.changes;
    }
    EXPECT_EQ(count("ai_plan_task"), "0");

    // The edges pass; the other kinds' fields and the weekdays are not looked at.
    json accepted[] = {
        {{"cycle_day", 7}, {"time_minute", 1439}, {"interval_hours", -3}},
        {{"schedule_kind", 2}, {"interval_hours", 1}, {"weekdays", "9,x"}, {"cycle_day", 99}},
        {{"schedule_kind", 2}, {"interval_hours", 720}},
        {{"schedule_kind", 3}, {"once_at", 1}, {"time_minute", 5000}},
    };
    for (const auto& changes : accepted) {
        EXPECT_EQ(envelope("POST", "/ai_plan_task/save", task(changes).dump())["code"], 200) << changes;
    }
    EXPECT_EQ(count("ai_plan_task"), "4");
    EXPECT_EQ(count("ai_plan_task", "weekdays = '9,x'"), "1");
}

TEST_F(AiDataApi, SaveStampsTheTaskAndTellsEverySocketAndAnUnknownIdIsRefused) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    auto c = client();
    const auto before = time_util::now_millis();
    auto saved = ok_data("POST", "/ai_plan_task/save", task({{"last_run_at", 55}}).dump());
    const std::string id = saved["id"];
    EXPECT_EQ(id.size(), 21u);
    EXPECT_GE(saved["updated_at"].get<std::int64_t>(), before) << "the save time, not the body's";
    EXPECT_EQ(saved["last_run_at"], 55);
    auto event = c->wait_msg(104, id);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["msg"]["payload"], id);

    EXPECT_EQ(ok_data("POST", "/ai_plan_task/save", task({{"id", id}, {"name", "renamed"}}).dump())["name"], "renamed");
    EXPECT_EQ(count("ai_plan_task", "id = '" + id + "' AND name = 'renamed'"), "1");

    EXPECT_EQ(envelope("POST", "/ai_plan_task/save", task({{"id", "nope"}}).dump()),
              failure("update target not found in cache for id: nope"));
    EXPECT_EQ(count("ai_plan_task"), "1");
    // A marker: the refused save sent nothing before it.
    EXPECT_EQ(ok_data("DELETE", "/ai_plan_task/delete_with_runs/marker"), nullptr);
    ASSERT_TRUE(c->wait_msg(104, "marker"));
    std::vector<std::pair<int, std::string>> expected = {{104, id}, {104, id}, {104, "marker"}};
    EXPECT_EQ(events(*c, {104}), expected);
    EXPECT_EQ(call("POST", "/ai_plan_task/save", R"({"name":"x"})").status, 422u);
}

class PlanRuns : public AiDataApi {
protected:
    void run_row(const std::string& id, const std::string& task_id, const std::string& chat, std::int64_t started) {
        RawDb(file).exec("INSERT INTO ai_plan_run (id, task_id, chat_id, status, started_at, ended_at, summary, error) "
                         "VALUES ('" + id + "', '" + task_id + "', '" + chat + "', 2, " + std::to_string(started) +
                         ", " + std::to_string(started + 1) + ", 'done', NULL)");
    }
    std::string saved_task(const std::string& name) {
        return ok_data("POST", "/ai_plan_task/save", task({{"name", name}}).dump())["id"];
    }
};

TEST_F(PlanRuns, DeletingATaskTakesItsRunsAndLeavesTheirChats) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    const auto t = saved_task("a");
    const auto other = saved_task("b");
    chat_row("run-chat-1", 4, 1);
    chat_row("run-chat-2", 4, 2);
    run_row("r1", t, "run-chat-1", 10);
    run_row("r2", t, "run-chat-2", 20);
    run_row("r3", other, "", 30);
    auto c = client();
    EXPECT_EQ(ok_data("DELETE", "/ai_plan_task/delete_with_runs/" + t), nullptr);
    ASSERT_TRUE(c->wait_msg(104, t));
    EXPECT_EQ(count("ai_plan_task", "id = '" + t + "'"), "0");
    EXPECT_EQ(count("ai_plan_run"), "1");
    EXPECT_EQ(count("ai_plan_run", "id = 'r3'"), "1");
    EXPECT_EQ(count("ai_chat"), "2") << "the runs' chats stay";
    EXPECT_EQ(ok_data("GET", "/ai_plan_task/select_all").size(), 1u);
}

TEST_F(PlanRuns, DeletingARunDeletesItsChatAndAnUnknownRunIsNoError) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    const auto t = saved_task("a");
    chat_row("run-chat", 4, 1);
    chat_row("kept", 4, 2);
    run_row("r1", t, "run-chat", 10);
    run_row("r2", t, "", 20);
    auto c = client();
    EXPECT_EQ(ok_data("DELETE", "/ai_plan_task/delete_run/r1"), nullptr);
    ASSERT_TRUE(c->wait_msg(91, "run-chat")) << "the chat's own deleted event";
    EXPECT_EQ(count("ai_chat", "id = 'run-chat'"), "0");
    EXPECT_EQ(ok_data("DELETE", "/ai_plan_task/delete_run/r2"), nullptr);
    EXPECT_EQ(ok_data("DELETE", "/ai_plan_task/delete_run/nope"), nullptr);
    EXPECT_EQ(count("ai_plan_run"), "0");
    EXPECT_EQ(count("ai_chat"), "1");
    EXPECT_TRUE(events(*c, {104}).empty()) << "a run's deletion sends no plan event";
}

TEST_F(PlanRuns, RunListsAreNewestFirstWithTheirTasksNamesAndTheRecentListStopsAt200) {
    const auto kept = saved_task("kept task");
    const auto gone = saved_task("gone task");
    {
        RawDb db(file);
        db.exec("BEGIN");
        for (int i = 0; i < 205; ++i) {
            db.exec("INSERT INTO ai_plan_run (id, task_id, chat_id, status, started_at, ended_at, summary, error) "
                    "VALUES ('r" + std::to_string(i) + "', '" + (i % 2 ? kept : gone) + "', '', 1, " +
                    std::to_string(1000 + i) + ", 0, NULL, 'e')");
        }
        db.exec("COMMIT");
    }
    // Only the task row goes, so its runs remain.
    run(dao<AiPlanTaskDao>()->delete_by_id(gone));

    auto recent = ok_data("GET", "/ai_plan_task/runs");
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent[0]["id"], "r204");
    EXPECT_EQ(recent[199]["id"], "r5");
    EXPECT_EQ(recent[0]["task_name"], "") << "its task is gone";
    EXPECT_EQ(recent[1]["task_name"], "kept task");
    EXPECT_EQ(recent[1]["summary"], nullptr);
    EXPECT_EQ(recent[1]["error"], "e");

    auto by_task = ok_data("GET", "/ai_plan_task/runs_by_task/" + kept);
    ASSERT_EQ(by_task.size(), 102u) << "no limit";
    EXPECT_EQ(by_task.front()["id"], "r203");
    EXPECT_EQ(by_task.back()["id"], "r1");
    for (const auto& r : by_task) EXPECT_EQ(r["task_name"], "kept task");
    EXPECT_TRUE(ok_data("GET", "/ai_plan_task/runs_by_task/nope").empty());
}

TEST_F(PlanRuns, TheLastRunStampWritesOnlyItsColumn) {
    const auto id = saved_task("a");
    auto service = app.require<AiPlanTaskService>();
    // A save lands in the table behind the stamp's copy of the row: the stamp must not undo it.
    RawDb(file).exec("UPDATE ai_plan_task SET name = 'saved meanwhile' WHERE id = '" + id + "'");
    run(service->mark_run(id, 4242));
    EXPECT_EQ(count("ai_plan_task", "id = '" + id + "' AND last_run_at = 4242 AND name = 'saved meanwhile'"), "1");
    EXPECT_EQ(ok_data("GET", "/ai_plan_task/select/" + id)["last_run_at"], 4242);
    EXPECT_EQ(error_of(service->mark_run("nope", 1)), "plan task not found");
}

}  // namespace
}  // namespace velmora::test
