// Rounds whose model asks for several tool calls at once, stopped while the
// calls run side by side: the program stays up and serves the next round.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "agent_process.hpp"

namespace velmora::test {
namespace parallel_tools_process_test {

// Every turn asks for eight quick calls at once; the last answer repeats, so
// each round calls them turn after turn until it is stopped.
Transcript eight_calls() {
    std::vector<Call> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back({"todo_write", {{"todos", {{{"content", "step " + std::to_string(i)}, {"status", "pending"}}}}},
                         "call_" + std::to_string(i)});
    }
    return tool_calls_answer(calls);
}

class ParallelTools;

struct Stop {
    const char* name;
    // Stops the round of `chat` from outside.
    void (ParallelTools::*stop)(const std::string& chat);
};

class ParallelTools : public AgentProcess, public testing::WithParamInterface<Stop> {
public:
    std::string request_of(const std::string& chat) {
        return db("SELECT json_extract(context, '$.reqId') FROM ai_chat_item WHERE chat_id = '" + chat +
                  "' AND json_extract(context, '$.reqId') IS NOT NULL LIMIT 1");
    }
    void cancel(const std::string& chat) { send(61, {{"reqId", request_of(chat)}}); }
    void remove(const std::string& chat) {
        try {
            auto answer = http_call(verb::delete_, "/ai_chat/delete/" + chat);
            ASSERT_NE(answer.body.find("\"code\":200"), std::string::npos) << answer.body;
        } catch (const std::exception& e) {
            const auto status = proc->wait(2s);
            FAIL() << e.what() << (status ? ", exit " + std::to_string(*status) : "");
        }
    }

    bool alive() { return !proc->wait(0ms); }
};

// Waves of chats whose rounds are stopped some turns in: each wave's calls
// are still running in some chats when their stop comes.
TEST_P(ParallelTools, RoundsStoppedWhileTheirCallsRunSideBySideLeaveTheProgramServing) {
    const Stop& how = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({eight_calls()});
    constexpr int kAtOnce = 8;
    const int after_rows[] = {2, 9, 18, 27, 4, 13};
    for (int wave = 0; wave < 12; ++wave) {
        SCOPED_TRACE(std::string(how.name) + " wave " + std::to_string(wave));
        const int wanted = after_rows[wave % std::size(after_rows)];
        const std::size_t rounds_before = log_count(" end_state=");
        std::vector<std::string> chats;
        for (int i = 0; i < kAtOnce; ++i) {
            auto made = json::parse(
                http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})")
                    .body);
            chats.push_back(made["data"]["id"]);
            send(60, {{"message", "eight at once"}, {"aiChatId", chats.back()}, {"aiProvideId", provide},
                      {"confirmMode", 2}});
        }
        // Each chat some turns in, its calls running when the stop comes.
        ASSERT_TRUE(eventually([&] {
            if (!alive()) return true;
            for (const auto& chat : chats) {
                if (std::stoi(db("SELECT count(*) FROM ai_chat_item WHERE chat_id = '" + chat + "'")) < wanted) {
                    return false;
                }
            }
            return true;
        }, 30s)) << log();
        ASSERT_TRUE(alive()) << "exit " << *proc->status << "\n" << proc->output();
        for (const auto& chat : chats) (this->*how.stop)(chat);
        ASSERT_TRUE(eventually([&] { return !alive() || log_count(" end_state=") >= rounds_before + kAtOnce; }, 30s))
            << log();
        ASSERT_TRUE(alive()) << "exit " << *proc->status << "\n" << proc->output();
    }
    // Calls cut short finish after their rounds have gone.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(alive()) << "exit " << *proc->status << "\n" << proc->output();
    auto devices = json::parse(http_call(verb::get, "/device/select_all").body, nullptr, false);
    ASSERT_FALSE(devices.is_discarded());
    EXPECT_EQ(devices["code"], 200) << devices;
    // A round in another chat runs to its end.
    auto made = json::parse(
        http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})").body);
    chat_id = made["data"]["id"];
    send(64, {{"aiChatId", chat_id}});
    keyed({streamed_answer({"still ", "here"})});
    send(60, chat_message("and now?"));
    EXPECT_TRUE(wait_log(" chat_id=" + chat_id + " provide=m end_state=done duration_ms=")) << log();
    proc->signal(SIGTERM);
    EXPECT_TRUE(proc->wait(15s)) << proc->output();
}

INSTANTIATE_TEST_SUITE_P(Stops, ParallelTools,
                         testing::Values(Stop{"cancel", &ParallelTools::cancel}, Stop{"delete", &ParallelTools::remove}),
                         [](const testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

}  // namespace parallel_tools_process_test
}  // namespace velmora::test
