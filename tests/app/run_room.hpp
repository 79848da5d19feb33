// A chat's streaming runs watched from its room: the local server with the
// npm socket.io client in "chat-1", the item, memory and session services,
// the agent events and the stream runner, over a real app.db, and the
// scripted model peer the runs talk to.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/memory/compactor.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "app/http/socket_io.hpp"
#include "base/db_fixture.hpp"
#include "http_fixture.hpp"
#include "join_chat.hpp"
#include "support/async.hpp"
#include "support/chat_stream.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {

class RunRoom : public DbTest {
protected:
    // Returns false (the test is skipped or failed) when the room cannot be set up.
    bool start_room() {
        if (!NodeClient::available()) {
            ADD_FAILURE() << "socket.io-client is not installed: run npm install in tests/peers";
            return false;
        }
        DbTest::SetUp();
        start_database();
        ws = std::make_shared<WsManager>();
        ws->register_handle(std::make_shared<JoinChat>(ws, "chat-1"));
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        server.start(nullptr);
        client = std::make_unique<NodeClient>(server.port());
        if (!client->wait([](const nlohmann::json& l) { return l.contains("connected"); })) return false;
        if (!eventually([&] { return ws->room_size("chat-1") == 1; })) return false;
        items = std::make_shared<AiChatItemService>(started<AiChatItemDao>());
        auto memory = std::make_shared<AiChatMemoryService>(
            started<AiChatMemoryDao>(), std::make_shared<AiChatMemorySnapshotService>(started<AiChatMemorySnapshotDao>()));
        sessions = std::make_shared<ChatSessionCacheManager>();
        agents = std::make_shared<AgentService>(ws, items, memory, sessions);
        done = std::make_shared<ToolCallDonePush>(agents, sessions);
        activation = std::make_shared<ToolActivationStore>();
        auto compactor = std::make_shared<MemoryCompactor>(session_folds(sessions, agents));
        runner = std::make_shared<AiStreamRunner>(agents, sessions, done, compactor, activation,
                                                  std::make_shared<ChatFileStore>(sessions),
                                                  std::make_shared<GeneratedImagePush>(agents, sessions));
        return true;
    }
    void TearDown() override {
        if (client) client->command({{"close", true}});
    }

    // A provider row of the model peer.
    entity::ai_provide::Model row() const {
        entity::ai_provide::Model r;
        r.id = "p1";
        r.url = peer.url();
        r.model = "gpt-4o";
        r.key = "sk-x";
        r.provider = provider;
        return r;
    }

    std::int16_t provider = 0;  // the row's provider kind
    ModelPeer peer;
    ServerFixture server;
    std::shared_ptr<WsManager> ws;
    std::unique_ptr<NodeClient> client;
    std::shared_ptr<AiChatItemService> items;
    std::shared_ptr<ChatSessionCacheManager> sessions;
    std::shared_ptr<AgentService> agents;
    std::shared_ptr<ToolCallDonePush> done;
    std::shared_ptr<ToolActivationStore> activation;
    std::shared_ptr<AiStreamRunner> runner;
    CancellationToken cancel;
};

}  // namespace velmora::test
