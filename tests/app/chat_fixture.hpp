// The chat store on a running local server over a real app.db: the chat and
// item routes, the services behind them, and the socket channel, where every
// socket that connects joins the room of the chat the tests use.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http_fixture.hpp"
#include "base/config/app_config.hpp"
#include "base/dao/dao_ai_chat.hpp"
#include "base/dao/dao_ai_chat_2_project.hpp"
#include "base/dao/dao_ai_chat_item.hpp"
#include "base/dao/dao_ai_chat_memory.hpp"
#include "base/dao/dao_ai_chat_memory_snapshot.hpp"
#include "base/dao/dao_ai_file_change.hpp"
#include "base/db_fixture.hpp"
#include "base/task_hub.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "support/async.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {

// Default chat for `item()` and `session()`, and the room `JoinChatRoom` puts sockets in, so rows,
// requests and sockets meet in one chat unless a test names another.
inline constexpr const char* kChat = "chat-1";

// Every connected socket joins the chat's room as well.
class JoinChatRoom : public ToManager {
public:
    // The base is initialised before `ws_`, so it copies the pointer before the move empties the
    // parameter.
    explicit JoinChatRoom(std::shared_ptr<WsManager> ws) : ToManager(ws), ws_(std::move(ws)) {}
    boost::asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> s) override {
        // The base step is awaited before the join, so once `client()` sees the room filled, the
        // base handling of that socket is finished too.
        co_await ToManager::on_connection(s);
        ws_->join(kChat, s);
    }

private:
    std::shared_ptr<WsManager> ws_;
};

class ChatApi : public DbTest {
protected:
    using json = nlohmann::json;
    using Item = entity::ai_chat_item::Model;

    // Order matters here: the data directory variable is set before the database and config start,
    // and the DAOs are in `app` before the server opens, so no request can arrive ahead of them.
    void SetUp() override {
        runtime::start();
        DbTest::SetUp();
        ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
        start_database();
        auto resolver = std::make_shared<Dir>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        app.add(config);
        started<AiChatDao>();
        started<AiChatItemDao>();
        started<AiChatMemoryDao>();
        started<AiChatMemorySnapshotDao>();
        started<AiFileChangeDao>();
        started<AiChat2ProjectDao>();
        // The same manager goes into `app`, into `JoinChatRoom` and into the fixture, which is why
        // `client()` can watch joins made by the server.
        ws = std::make_shared<WsManager>();
        app.add(ws);
        server = std::make_unique<ServerFixture>();
        start_with_sockets(*server, app, std::make_shared<JoinChatRoom>(ws));
    }
    // Undoes `SetUp` from the top down: background tasks are aborted and the server is destroyed
    // while the database fixture still stands, and `DbTest` cleans up last.
    void TearDown() override {
        TaskGroup::global().abort();
        server.reset();
        ::unsetenv("VELMORA_DATA_DIR");
        DbTest::TearDown();
    }

    // Its own `dir` hides the fixture's member of that name, so `SetUp` has to copy the path
    // across before handing the resolver to `AppConfig`.
    struct Dir : AppDataDirResolver {
        std::filesystem::path dir;
        std::filesystem::path app_data_dir() const override { return dir; }
    };

    // Returns the raw reply, for tests that expect an HTTP status other than 200. A POST gets the
    // JSON content type even with an empty body, as the touch route is called without one.
    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!body.empty() || method == "POST") headers.emplace_back("Content-Type", "application/json");
        return http_request(server->port(), method, target, headers, body);
    }
    // Refusals such as 40011 also travel under HTTP 200, so the status check holds for them and
    // the test compares the `code` field itself. The check doesn't stop the test, and a body that
    // isn't JSON yields a discarded value instead of an exception.
    json envelope(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto reply = call(method, target, body);
        EXPECT_EQ(reply.status, 200u) << method << " " << target << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // Opens the database file on its own and returns the number as text, so callers compare with
    // "1", not 1. The default condition `1` is true for every row, and `where` is pasted into the
    // SQL as it is.
    std::string count(const std::string& table, const std::string& where = "1") {
        return RawDb(file).one("SELECT count(*) FROM " + table + " WHERE " + where);
    }

    // A client in the chat's room (and in every socket's room).
    std::unique_ptr<NodeClient> client() {
        auto c = std::make_unique<NodeClient>(server->port());
        // Waits until the join has happened, since an event sent to the room before that would
        // miss this client. The size must be exactly 1, so a second client open at the same time
        // would fail here.
        EXPECT_TRUE(eventually([&] { return ws->room_size(kChat) == 1; })) << "the client never joined";
        return c;
    }

    // These getters read from the `app` the server was started with, so a test can change a
    // service's state directly and then look at the result through a route.
    std::shared_ptr<AiChatService> chats() { return app.require<AiChatService>(); }
    std::shared_ptr<AiChatItemService> items() { return app.require<AiChatItemService>(); }
    std::shared_ptr<AiChatMemoryService> memory() { return app.require<AiChatMemoryService>(); }
    std::shared_ptr<ChatSessionCacheManager> sessions() { return app.require<ChatSessionCacheManager>(); }
    std::shared_ptr<AgentService> agent() { return app.require<AgentService>(); }

    // Goes straight to the DAO, past the service, so kind, time and title are stored exactly as
    // given and no event or title rule comes into play.
    entity::ai_chat::Model chat_row(std::string id, std::int16_t type, std::int64_t ts, std::string title = "t") {
        entity::ai_chat::Model row;
        row.id = std::move(id);
        row.type = type;
        row.timestamp = ts;
        row.title = std::move(title);
        run(dao<AiChatDao>()->insert(row));
        return row;
    }
    // Only builds the row. The test then picks `store()` for the table or `push_item_2_cache` for
    // the cache alone.
    Item item(std::string id, std::int16_t type, std::int64_t ts, json context, std::string chat = kChat) {
        Item row;
        row.id = std::move(id);
        row.type = type;
        row.chat_id = std::move(chat);
        row.timestamp = ts;
        row.context = std::move(context);
        return row;
    }
    void store(const Item& row) { run(dao<AiChatItemDao>()->insert(row)); }

    // A running request of the chat.
    std::shared_ptr<ChatSessionCacheEntry> session(const std::string& req_id, std::string chat = kChat,
                                                   std::vector<entity::ai_chat_memory::MemoryTurn> turns = {},
                                                   std::string item_id = "item-run") {
        auto ctx = std::make_shared<ReqChatContext>();
        // The chat id reaches the entry only through this context, so it is what ties the request
        // to its chat.
        ctx->ai_chat_id = std::move(chat);
        entity::ai_provide::Model row;
        row.id = "p";
        auto e = std::make_shared<ChatSessionCacheEntry>("sum", 1000, std::make_shared<SharedHistory>(), row,
                                                         std::move(item_id), std::move(turns), std::nullopt, ctx,
                                                         ToolList{}, CancellationToken{});
        // Registers the entry without starting any work, so the request counts as running until
        // the test removes `req_id`.
        sessions()->insert(req_id, e);
        return e;
    }

    // Ids of a listing, in order.
    static std::vector<std::string> ids(const json& rows) {
        // Keeps the order of the rows, so comparing the result also checks sorting. Each row must
        // have a string `id`.
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["id"]);
        return out;
    }

    std::shared_ptr<WsManager> ws;
    // Held by pointer so `TearDown` can destroy the server before the database fixture goes.
    std::unique_ptr<ServerFixture> server;
};

}  // namespace velmora::test
