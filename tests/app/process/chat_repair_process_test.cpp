// The real program closes, at its start, the tool calls and rounds that the
// last process left open: rows written with sqlite3 while it was stopped.
#include <nlohmann/json.hpp>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "agent_process.hpp"
#include "process_fixture.hpp"

namespace velmora::test {
namespace chat_repair_process_test {

using boost::beast::http::verb;
using nlohmann::json;

TEST_F(ProcessTest, a_start_closes_the_calls_and_rounds_left_open_once) {
    auto& first = launch();
    ASSERT_TRUE(ready(first)) << first.output();
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(10s)) << first.output();
    {
        RawDb raw(DataConnFactory::db_file(data));
        raw.exec(R"(INSERT INTO ai_chat_item (id, type, chat_id, timestamp, context, pid) VALUES
            ('u1', 65, 'c1', 100, '{"reqId":"r1","message":"hi"}', NULL),
            ('t1', 68, 'c1', 110, '{"callId":"k1","toolId":"shell_exec","reqId":"r1"}', 'seg'),
            ('x1', 66, 'c1', 120, '{"reqId":"r1","delta":"x"}', NULL))");
    }
    auto& second = launch();
    ASSERT_TRUE(ready(second)) << second.output();
    auto answer = http_call(verb::get, "/ai_chat_item/select_by_chat_id/c1");
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto rows = json::parse(answer.body)["data"];
    ASSERT_EQ(rows.size(), 5u) << rows;
    EXPECT_EQ(rows[2]["context"], (json{{"callId", "k1"}, {"interrupted", true}, {"result", "exit_code=interrupted"},
                                        {"toolId", "shell_exec"}}));
    EXPECT_EQ(rows[2]["timestamp"], 111);
    EXPECT_EQ(rows[2]["pid"], "seg");
    EXPECT_EQ(rows[4]["type"], 61);
    EXPECT_EQ(rows[4]["context"], (json{{"interrupted", true}, {"reqId", "r1"}}));
    EXPECT_EQ(rows[4]["timestamp"], 121);
    EXPECT_TRUE(eventually([&] { return log().find("[ai] 收尾上次中断的工具调用 1 条, 对话轮次 1 轮") != std::string::npos; }))
        << log();
    second.signal(SIGTERM);
    ASSERT_TRUE(second.wait(10s)) << second.output();

    auto& third = launch();
    ASSERT_TRUE(ready(third)) << third.output();
    EXPECT_EQ(json::parse(http_call(verb::get, "/ai_chat_item/select_by_chat_id/c1").body)["data"].size(), 5u);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace chat_repair_process_test {

// The program killed in the middle of a round, at each of its steps: what it
// stored of the round before the kill is whole (the user's message with the
// snapshot and the activity time of its opening; a tool call that had begun),
// and the next start shows the message and closes what was left open.
class KilledRound : public AgentProcess {};

TEST_F(KilledRound, a_round_killed_midway_keeps_its_message_with_its_opening) {
    struct Case {
        const char* name;
        std::vector<Transcript> main;
        int wait_for;     // the event seen before the kill
        int stored_type;  // the row that must be in the table by then
        std::vector<int> closing;  // the repair's rows after the restart
    };
    const std::vector<Case> cases = {
        {"while the answer streams", {endless_answer()}, 66, 65, {61}},
        {"while a tool call runs",
         {tool_call_answer("shell_exec", {{"command", "sleep 30"}, {"title", "wait"}}, "call_sleep")},
         68,
         68,
         {69, 61}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        keyed(c.main);
        const std::int64_t touched_before = std::stoll(db("SELECT timestamp FROM ai_chat WHERE id = '" + chat_id + "'"));
        json message = chat_message(std::string("killed ") + c.name);
        message["confirmMode"] = 2;
        send(60, message);
        ASSERT_TRUE(wait_event(c.wait_for)) << log();
        const std::string user_item = row_of(events_of(65).front())["id"];
        ASSERT_TRUE(eventually([&] {
            return db("SELECT count(*) FROM ai_chat_item WHERE chat_id = '" + chat_id +
                      "' AND type = " + std::to_string(c.stored_type)) == "1";
        })) << log();
        proc->signal(SIGKILL);
        proc->wait(10s);

        // The message came with the rest of its opening: its snapshot and the chat's activity time.
        EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE id = '" + user_item + "'"), "1");
        EXPECT_EQ(db("SELECT count(*) FROM ai_chat_memory_snapshot WHERE item_id = '" + user_item + "'"), "1");
        EXPECT_GT(std::stoll(db("SELECT timestamp FROM ai_chat WHERE id = '" + chat_id + "'")), touched_before);
        EXPECT_EQ(db("PRAGMA integrity_check"), "ok");

        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        auto rows = json::parse(http_call(verb::get, "/ai_chat_item/select_by_chat_id/" + chat_id).body)["data"];
        std::vector<int> types;
        for (const auto& r : rows) types.push_back(r["type"]);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), 65) << rows;
        EXPECT_EQ(rows.front()["context"]["message"], message["message"]);
        // The repair's rows, in order: what else the round stored before the
        // kill (a call's approval row, say) depends on how far it had come.
        std::vector<int> closing;
        for (const auto& r : rows) {
            if (r["context"].is_object() && r["context"].value("interrupted", false)) closing.push_back(r["type"]);
        }
        EXPECT_EQ(closing, c.closing) << rows;
        EXPECT_EQ(types.back(), 61) << rows;
        proc->signal(SIGTERM);
        ASSERT_TRUE(proc->wait(15s)) << proc->output();
        client.reset();
        fs::remove_all(data);
    }
}

}  // namespace chat_repair_process_test
}  // namespace velmora::test
