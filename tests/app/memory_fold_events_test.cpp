// The fold before a chat run on the real session cache, with the fold model
// played by the scripted peer: the session's messages, turns and summary are
// rewritten, and the chat's room, watched by the npm socket.io client, sees the
// status events that the agent event service also keeps as the chat's items
// in a real app.db.
#include <gtest/gtest.h>

#include "ai/memory/compactor.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "app/http/socket_io.hpp"
#include "base/db_fixture.hpp"
#include "http_fixture.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "join_chat.hpp"
#include "support/async.hpp"
#include "support/chat_stream.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace memory_fold_events_test {

using nlohmann::json;
using kiln_core::Message;

class FoldEvents : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
    }
};

TEST_F(FoldEvents, before_run_fold_rewrites_the_session_and_tells_the_chat_room) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    ModelPeer peer;
    // One scripted answer is enough for one fold, and its text must come back as the session
    // summary.
    peer.script({streamed_answer({"the summary"})});

    auto ws = std::make_shared<WsManager>();
    ws->register_handle(std::make_shared<JoinChat>(ws, "chat-1"));
    ServerFixture server;
    server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
    server.socket_io->set_listener(std::make_shared<ToManager>(ws));
    server.warmup->ready = true;
    server.start(nullptr);
    NodeClient client(server.port());
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));
    // A connected client is not yet a member of the room. Without this second wait the fold could
    // send "memoryTrim" before the join, and the client would miss it.
    ASSERT_TRUE(eventually([&] { return ws->room_size("chat-1") == 1; }));

    auto items = std::make_shared<AiChatItemService>(started<AiChatItemDao>());
    auto memory = std::make_shared<AiChatMemoryService>(
        started<AiChatMemoryDao>(), std::make_shared<AiChatMemorySnapshotService>(started<AiChatMemorySnapshotDao>()));
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto agents = std::make_shared<AgentService>(ws, items, memory, sessions);

    // 40 messages of about 1000 tokens: above 80 % of the 48000-token window.
    auto history = std::make_shared<SharedHistory>();
    // All 40 messages sit in a single turn, so the turn and the history must shrink by the same
    // number.
    std::vector<entity::ai_chat_memory::MemoryTurn> turns(1);
    turns[0].item_id = "item-0";
    for (int i = 0; i < 40; ++i) {
        // Even numbers are user messages, odd ones assistant messages. At about 1000 tokens each
        // they make 40000, over the 38400 that is 80 % of 48000.
        Message m = i % 2 ? Message(kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text(std::string(4000, 'a'))}})
                          : Message::user(std::to_string(i) + std::string(4000, 'u'));
        history->messages.push_back(m);
        turns[0].messages.push_back(json::parse(velmora::json::to_text(m)));
    }
    auto ctx = std::make_shared<ReqChatContext>();
    ctx->ai_chat_id = "chat-1";
    entity::ai_provide::Model row;
    row.id = "light";
    row.url = peer.url();
    row.model = "fold-light";
    row.key = "sk-x";
    row.provider = 0;
    // The entry starts with no summary and shares the history pointer with the test, so the
    // shortened list is visible here without asking the cache.
    sessions->insert("r1", std::make_shared<ChatSessionCacheEntry>("", 0, history, row, "item-1", turns, std::nullopt,
                                                                   ctx, ToolList{}, CancellationToken{}));
    auto compactor = std::make_shared<MemoryCompactor>(session_folds(sessions, agents));
    // The expected count is planned first, since the fold shortens the very list that the plan
    // reads. It must be above zero, or the checks against 40 - folded would also pass when nothing
    // was folded.
    const auto folded = compactor->plan("r1", history->messages, 0, "")->to_fold().size();
    ASSERT_GT(folded, 0u);
    run_async(compactor->compact_before_run("r1", {}));

    EXPECT_EQ(sessions->summary("r1"), "the summary");
    EXPECT_EQ(history->messages.size(), 40 - folded);
    EXPECT_EQ(sessions->turns("r1").at(0).messages.size(), 40 - folded);
    // The room sees "memoryTrim", then "memoryTrimmed" with the counts.
    auto status = [&](const std::string& stage) {
        // Type and stage are both matched, so other messages to the room are passed over.
        return client.wait([&](const json& l) {
            return l.contains("msg") && l["msg"]["type"] == 76 && l["msg"]["payload"]["context"]["stage"] == stage;
        });
    };
    auto trim = status("memoryTrim");
    auto trimmed = status("memoryTrimmed");
    ASSERT_TRUE(trim && trimmed);
    // The first event is sent without counts; only the second one carries them.
    EXPECT_FALSE(trim->at("msg")["payload"]["context"].contains("tokensBefore"));
    const json& counts = trimmed->at("msg")["payload"]["context"];
    EXPECT_GT(counts["tokensBefore"].get<std::uint64_t>(), counts["tokensAfter"].get<std::uint64_t>());
    EXPECT_EQ(counts["reqId"], "r1");
    // Both are items of the chat, in order.
    auto rows = run_async(items->select_by_chat_id("chat-1"));
    std::vector<std::string> stages;
    for (const auto& r : rows) {
        const auto& item = r.get();
        // An item of this type without a stage would add an empty string and fail the comparison
        // below.
        if (item.type == 76) stages.push_back(item.context.value("stage", ""));
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"memoryTrim", "memoryTrimmed"}));
    client.command({{"close", true}});
}

}  // namespace
}  // namespace velmora::test
