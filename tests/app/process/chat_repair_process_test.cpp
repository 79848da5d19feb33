// The real program closes, at its start, the tool calls and rounds that the
// last process left open: rows written with sqlite3 while it was stopped.
#include <nlohmann/json.hpp>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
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
