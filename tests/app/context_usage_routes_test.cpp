// How full a chat's context is, over "/ai_chat_item/context_usage": figures
// from the stored memory in a real database, and from a running request.
#include <gtest/gtest.h>

#include "ai/agent/role_prompts.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/context_usage.hpp"
#include "ai/tools/files/tool_output_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_search.hpp"
#include "api_fixture.hpp"
#include "base/dao/dao_ai_chat_memory.hpp"
#include "base/dao/dao_ai_chat_memory_snapshot.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "core/json/codec_impl.hpp"
#include "core/token_util.hpp"

namespace velmora::test {
namespace context_usage_routes_test {

using nlohmann::json;
namespace ka = kiln_agent;

// A deferred built-in: its definition never counts.
class DeferredStub final : public ToolBase {
public:
    std::int16_t tool_id() const override { return 60; }
    ka::DynamicTool as_kiln_tool(DonePushRef) const override {
        return ka::DynamicTool("pdf_write", std::string(4000, 'd'), ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kiln_core::ToolOutput::text(""));
                               });
    }
};

class ContextUsageRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<AiProvideDao>();
        started<AiChatMemoryDao>();
        started<AiChatMemorySnapshotDao>();
        run(app.require<ToolOutputRead>()->start());
        run(app.require<ToolToolSearch>()->start());
        ready();
    }
    json usage(const std::string& chat, const std::string& provide) {
        auto env = envelope("GET", "/ai_chat_item/context_usage/" + chat + "/" + provide);
        EXPECT_EQ(env["code"], 200) << env.dump();
        return env["data"];
    }
    std::uint64_t definition(const ToolBase& tool) {
        return ContextUsageService::definition_tokens(tool.as_kiln_tool(nullptr).definition());
    }
};

TEST_F(ContextUsageRoutes, StoredMemoryAndARunningRequest) {
    const auto tools = app.require<ToolManager>()->tools();
    ASSERT_EQ(tools.size(), 2u);
    const std::uint64_t builtins = definition(*tools[0]) + definition(*tools[1]);
    const std::uint64_t manual_prompt = token_util::estimate_text_tokens(prompts::render_main_prompt(0));

    // Nothing stored, nothing running: only the prompt and the tools count.
    const json empty = usage("chat-1", "-");
    EXPECT_EQ(empty, (json{{"live", false}, {"total", manual_prompt + builtins}, {"summary", 0}, {"measured", 0},
                           {"mcpTools", 0}, {"tokenLimit", 0}, {"conversation", 0}, {"systemPrompt", manual_prompt},
                           {"toolDefinitions", builtins}}));
    const auto raw = call("GET", "/ai_chat_item/context_usage/chat-1/-").body;
    EXPECT_NE(raw.find(R"("data":{"live":false,"total":)"), std::string::npos) << raw;
    EXPECT_NE(raw.find(R"("conversation":0,"systemPrompt":)"), std::string::npos) << raw;

    // Stored memory: its summary and messages; a provider of no row has no limit.
    const auto message = kiln_core::Message::user("what is on the disk of device 7?");
    const json stored = json::parse(velmora::json::to_text(message));
    run(app.require<AiChatMemoryService>()->save_turns("chat-1", std::string(40, 's'), {{"item-1", {stored}}},
                                                     std::nullopt));
    const std::uint64_t conversation = AiChatMemoryService::estimate_messages_tokens({message});
    ASSERT_GT(conversation, 0u);
    const json from_store = usage("chat-1", "no-such-row");
    EXPECT_EQ(from_store["live"], false);
    EXPECT_EQ(from_store["summary"], 10);
    EXPECT_EQ(from_store["conversation"], conversation);
    EXPECT_EQ(from_store["tokenLimit"], 0);
    EXPECT_EQ(from_store["total"], manual_prompt + builtins + 10 + conversation);

    // A running request: its own messages, summary, limit, mode and tools; deferred tools do not count.
    auto ctx = std::make_shared<ReqChatContext>();
    ctx->ai_chat_id = "chat-1";
    ctx->confirm_mode = ConfirmMode::Silent;
    auto history = std::make_shared<SharedHistory>();
    history->messages = {message, message};
    ToolList live_tools = {tools[0], std::make_shared<DeferredStub>()};
    auto sessions = app.require<ChatSessionCacheManager>();
    sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                  std::string(8, 'v'), 1000, history, entity::ai_provide::Model{}, "item-2",
                                  std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, live_tools,
                                  CancellationToken{}));
    sessions->record_context_tokens("req-1", 777);
    const std::uint64_t silent_prompt = token_util::estimate_text_tokens(prompts::render_main_prompt(2));
    const json live = usage("chat-1", "no-such-row");
    EXPECT_EQ(live, (json{{"live", true}, {"total", silent_prompt + definition(*tools[0]) + 2 + 2 * conversation},
                          {"summary", 2}, {"measured", 777}, {"mcpTools", 0}, {"tokenLimit", 1000},
                          {"conversation", 2 * conversation}, {"systemPrompt", silent_prompt},
                          {"toolDefinitions", definition(*tools[0])}}));
    sessions->remove("req-1");
    EXPECT_EQ(usage("chat-1", "-")["measured"], 777);
    EXPECT_EQ(usage("chat-1", "-")["live"], false);
}

}  // namespace
}  // namespace velmora::test
