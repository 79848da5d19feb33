// Chats deleted through the real program while their rounds still write:
// nothing of them is left in app.db, whatever was on its way to the table
// when the deletion came.
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "agent_process.hpp"

namespace velmora::test {
namespace deleted_chat_process_test {

// Of `needles`, each one some column of some table holds, with the
// "table.column"s holding it: every value of the database read once.
std::map<std::string, std::set<std::string>> holders_of(RawDb& raw, const std::vector<std::string>& needles) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& table : raw.column("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        for (const auto& column : raw.column("SELECT name FROM pragma_table_info('" + table + "')")) {
            for (const auto& value : raw.column("SELECT DISTINCT CAST(\"" + column + "\" AS TEXT) FROM \"" + table + "\"")) {
                for (const auto& needle : needles) {
                    if (value.find(needle) != std::string::npos) out[needle].insert(table + "." + column);
                }
            }
        }
    }
    return out;
}

// Rounds of several chats at once that call tools turn after turn, each
// writing rows as it goes, and the chats deleted together while their rows
// stream: after their first rows, or after many. Rows, snapshots, memory and
// file changes queued just before a deletion committed must not land after it.
TEST_F(AgentProcess, AChatDeletedWhileItsRowsAreOnTheirWayLeavesNoTextInTheDatabase) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The last answer repeats: each round calls a tool until it is cancelled.
    // One call a turn: calls run side by side are cut short by a cancel.
    keyed({tool_call_answer("todo_write", {{"todos", {{{"content", "step"}, {"status", "pending"}}}}})});
    constexpr int kAtOnce = 8;
    const int after_rows[] = {1, 4, 16, 32, 64, 2, 8, 24};
    std::vector<std::string> deleted;  // the chats' ids and texts
    for (int wave = 0; wave < 48; ++wave) {
        const int wanted = after_rows[wave % std::size(after_rows)];
        std::vector<std::string> chats;
        const std::size_t rounds_before = log_count(" end_state=");
        for (int i = 0; i < kAtOnce; ++i) {
            auto made = json::parse(
                http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})").body);
            chats.push_back(made["data"]["id"]);
            const std::string text = "deleted-chat-text-" + std::to_string(deleted.size()) + "-end";
            deleted.push_back(chats.back());
            deleted.push_back(text);
            send(60, {{"message", text}, {"aiChatId", chats.back()}, {"aiProvideId", provide}, {"confirmMode", 2}});
        }
        ASSERT_TRUE(eventually([&] {
            for (const auto& chat : chats) {
                if (std::stoi(db("SELECT count(*) FROM ai_chat_item WHERE chat_id = '" + chat + "'")) < wanted) {
                    return false;
                }
            }
            return true;
        }, 30s)) << log();
        // One after another, while the others' rows still stream.
        for (const auto& chat : chats) {
            auto answer = http_call(verb::delete_, "/ai_chat/delete/" + chat);
            ASSERT_NE(answer.body.find("\"code\":200"), std::string::npos) << answer.body;
        }
        ASSERT_TRUE(eventually([&] { return log_count(" end_state=") >= rounds_before + kAtOnce; }, 30s)) << log();
    }
    // Every round has ended, and so every write it queued: none of the
    // deleted chats' ids or texts is anywhere in the file. A late write
    // has a moment to land before the exit.
    std::this_thread::sleep_for(1s);
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(15s)) << proc->output();
    RawDb raw(DataConnFactory::db_file(data));
    EXPECT_EQ(holders_of(raw, deleted), (std::map<std::string, std::set<std::string>>{}));
}

}  // namespace deleted_chat_process_test
}  // namespace velmora::test
