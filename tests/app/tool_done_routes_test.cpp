// The done push of finished tool calls, seen where the chat's user interface
// reads it back: the chat's items over "/ai_chat_item/select_by_chat_id",
// pushed by the push itself and by a wrapped tool call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/files/tool_output_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "api_fixture.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace tool_done_routes_test {

using nlohmann::json;

// Checks what the interface reads back after a tool call has finished. A test opens a session
// entry for a request, hands finished calls to ToolCallDonePush directly or through a wrapped
// tool, and polls the chat's items over HTTP until they appear. The push and the route share the
// application's own services, so an item found here has gone the whole way from the push to the
// HTTP answer. A request has to be opened before its calls are pushed, because a push for an
// unknown request is only logged.
class ToolDoneRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<AiChatItemDao>();
        ready();
    }
    // A running request of the chat; the session cache it is in.
    std::shared_ptr<ChatSessionCacheManager> open(const std::string& req, const std::string& chat) {
        auto sessions = app.require<ChatSessionCacheManager>();
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = chat;
        sessions->insert(req, std::make_shared<ChatSessionCacheEntry>(
                                  "", 1000, std::make_shared<SharedHistory>(), entity::ai_provide::Model{}, "item-0",
                                  std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                  CancellationToken{}));
        return sessions;
    }
    // Polls until the chat has at least the wanted number of items, and returns the last answer
    // even if they never came. Callers therefore assert the size themselves, which also catches
    // surplus items.
    std::vector<json> items_of(const std::string& chat, std::size_t want) {
        std::vector<json> out;
        eventually([&] {
            out = envelope("GET", "/ai_chat_item/select_by_chat_id/" + chat)["data"].get<std::vector<json>>();
            return out.size() >= want;
        });
        return out;
    }
};

TEST_F(ToolDoneRoutes, OnePushPerCallWithItsStatus) {
    auto sessions = open("req-1", "chat-1");
    // Only this call gets a tool id and a card. The other calls stay unregistered, and their items
    // are expected with an empty toolId.
    sessions->set_tool_id("req-1", "c-cancel", "shell_exec");
    const std::string card = sessions->ensure_tool_item_id("req-1", "c-cancel");
    auto push = app.require<ToolCallDonePush>();
    // Background work of a call answers first; a call with none reads its text.
    push->add_status_source({[](const std::string& chat, const std::string& call) -> std::optional<std::int16_t> {
                                 if (chat == "chat-1" && call == "c-bg") return ToolCallDonePush::kBackground;
                                 return std::nullopt;
                             },
                             {}});
    // The run names both the request and the chat. Its run_id is compared with the one in every
    // item below.
    const auto run = std::make_shared<AiRunContext>(AiRunContext::make(
        "req-1", kiln_agent::Agent{}, "", AiRunFlags{}, 0, nullptr, 1, std::string("chat-1"), nullptr, {}, {}));
    struct Case {
        std::string call, result;
        int status;
    };
    // The status follows the result text unless a status source answers first. "exit_code=kill" is
    // not "exit_code=killed", so it counts as plain text with status 2. c-bg has a killed text
    // that would give 3, but the source reports it as background, which gives 1.
    const std::vector<Case> cases = {{"c-cancel", "exit_code=cancelled", 5},
                                     {"c-kill", "exit_code=killed by the user", 3},
                                     {"c-short", "exit_code=kill", 2},
                                     {"c-plain", "done", 2},
                                     {"c-bg", "exit_code=killed", 1}};
    run_async([&]() -> boost::asio::awaitable<void> {
        for (const auto& c : cases) {
            push->push_tool_call_done_event(*run, c.call, c.result);
            // The repeat must neither add an item nor replace the first text. The size check and
            // the result comparison below would show either.
            push->push_tool_call_done_event(*run, c.call, "a second push of the same call");
        }
        // The push is a plain call without co_await, so this statement is what makes the lambda a
        // coroutine.
        co_return;
    }());
    const auto items = items_of("chat-1", cases.size());
    ASSERT_EQ(items.size(), cases.size());
    for (const auto& c : cases) {
        // Items are looked up by call id, so the test does not depend on their order.
        auto it = std::find_if(items.begin(), items.end(), [&](const json& i) { return i["context"]["callId"] == c.call; });
        ASSERT_NE(it, items.end()) << c.call;
        EXPECT_EQ((*it)["type"], 69) << c.call;
        EXPECT_EQ((*it)["context"]["result"], c.result) << c.call;
        EXPECT_EQ((*it)["context"]["status"], c.status) << c.call;
        EXPECT_EQ((*it)["context"]["reqId"], "req-1");
        EXPECT_EQ((*it)["context"]["runId"], run->run_id);
        EXPECT_EQ((*it)["context"]["toolId"], c.call == "c-cancel" ? "shell_exec" : "");
        // The item must hang under the card that was made before the push, not under a new one.
        if (c.call == "c-cancel") EXPECT_EQ((*it)["pid"], card);
    }
    LogCapture log;
    // This run names a chat that exists, but its request was never put in the session cache.
    const auto stranger = std::make_shared<AiRunContext>(AiRunContext::make(
        "req-x", kiln_agent::Agent{}, "", AiRunFlags{}, 0, nullptr, 1, std::string("chat-1"), nullptr, {}, {}));
    run_async([&]() -> boost::asio::awaitable<void> {
        push->push_tool_call_done_event(*stranger, "c-1", "done");
        co_return;
    }());
    // The push does not throw to its caller. It logs the failure once, and the chat still has its
    // five items.
    EXPECT_EQ(log.count("[ai] 标记工具完成失败 req_id=req-x call_id=c-1"), 1u);
    EXPECT_EQ(items_of("chat-1", cases.size()).size(), cases.size());
}

TEST_F(ToolDoneRoutes, AWrappedCallPushesExactlyWhatTheModelReads) {
    const char* old = std::getenv("VELMORA_DATA_DIR");
    // The value is copied because setenv may invalidate the pointer from getenv. The optional
    // keeps an unset variable apart from an empty one.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    std::filesystem::create_directories(dir / "chat/chat-2/outputs");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool reads it.
    std::ofstream(dir / "chat/chat-2/outputs/abc123.txt") << "first\r\nsecond\n";

    open("req-2", "chat-2");
    const auto tool = ToolOutputRead(app.require<ToolManager>()).as_kiln_tool(app.require<ToolCallDonePush>());
    kiln_agent::ToolContext call_ctx;
    // The wrapped call learns its request and chat from this run in the tool context, not from its
    // arguments.
    call_ctx.insert(std::make_shared<AiRunContext>(AiRunContext::make(
        "req-2", kiln_agent::Agent{}, "", AiRunFlags{}, 0, nullptr, 1, std::string("chat-2"), nullptr, {}, {})));
    // The internal call id travels inside the arguments and comes back as the item's callId.
    auto out = run_async(tool.execute(R"({"id":"abc123","__internal_call_id":"call-9"})", call_ctx));
    auto failed = run_async(tool.execute(R"({"id":"nothing","__internal_call_id":"call-10"})", call_ctx));
    ASSERT_FALSE(out.error);
    ASSERT_TRUE(failed.error);
    const std::string model_text = std::get<kiln_core::Text>(out.output.parts.at(0)).text;
    // The file's "\r\n" has become "\n", so the pushed result can be compared with the text after
    // conversion, not with the raw file.
    EXPECT_EQ(model_text, "first\nsecond\n");
    const auto items = items_of("chat-2", 1);
    // Two calls ran, but only the successful one has an item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["context"]["callId"], "call-9");
    EXPECT_EQ(items[0]["context"]["result"], model_text);
    // The environment belongs to the whole process, so later tests would otherwise look in this
    // test's directory.
    if (saved) ::setenv("VELMORA_DATA_DIR", saved->c_str(), 1);
    else ::unsetenv("VELMORA_DATA_DIR");
}

}  // namespace
}  // namespace velmora::test
