// The chat store beside the primitive each operation stands on, in the same
// run, alternating rounds:
//   1. handler_agent_event of a text delta with one socket in the chat's room,
//      beside WsManager::broadcast_text of the same payload text;
//   2. select_by_chat_id of 10,000 stored and 500 cached items, beside
//      AiChatItemDao::find_by_chat_id alone;
//   3. save_run_memory of a 1,000-message session, beside one DAO update of the
//      same memory payload.
// Each prints ours, the anchor and their ratio per round, then the median and range.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai/agent/agent_build.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include <spdlog/spdlog.h>

#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "core/key_store.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "platform/web/ws/ws_socket.hpp"
#include "rounds.hpp"
#include "socket_bench.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
// Both sides of a benchmark are timed once in each round, so a slow spell of the machine weighs on
// both. bench_event also works out its expected packet count from this.
constexpr int kRounds = 7;

using bench::report;
using bench::run;
using bench::seconds;

// The real services over a database in a directory of their own. main hands one Store to each
// benchmark it runs, and they stay apart by using different chat and request ids.
struct Store {
    std::filesystem::path dir;
    std::shared_ptr<DataConnFactory> factory;
    std::shared_ptr<AiChatItemDao> item_dao;
    std::shared_ptr<AiChatItemService> items;
    std::shared_ptr<AiChatMemoryDao> memory_dao;
    std::shared_ptr<AiChatMemoryService> memory;
    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    std::shared_ptr<WsManager> ws = std::make_shared<WsManager>();
    std::shared_ptr<AgentService> agent;

    // Built from the bottom up, since each layer takes a pointer to the one below: factory, DAO,
    // service, agent. Each DAO's own start or init is run before a service is put on top of it.
    Store() {
        static std::mt19937_64 gen{std::random_device{}()};
        crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
        // The random suffix keeps two runs at the same time, or the leftovers of a broken run,
        // from sharing a database.
        dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(gen()));
        std::filesystem::create_directories(dir);
        factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        factory->open(DataConnFactory::db_file(dir));
        item_dao = std::make_shared<AiChatItemDao>(factory);
        run(item_dao->start());
        items = std::make_shared<AiChatItemService>(item_dao);
        memory_dao = std::make_shared<AiChatMemoryDao>(factory);
        run(memory_dao->init());
        auto snapshot_dao = std::make_shared<AiChatMemorySnapshotDao>(factory);
        run(snapshot_dao->init());
        memory = std::make_shared<AiChatMemoryService>(memory_dao,
                                                       std::make_shared<AiChatMemorySnapshotService>(snapshot_dao));
        // The agent gets the same ws, items, memory and sessions that the benchmarks use directly,
        // so both sides of a comparison work on the same state.
        agent = std::make_shared<AgentService>(ws, items, memory, sessions);
    }
    // Lets go of the services from the top down, the factory last, before the directory that holds
    // the database is deleted.
    ~Store() {
        agent.reset();
        items.reset();
        item_dao.reset();
        memory.reset();
        memory_dao.reset();
        factory.reset();
        std::filesystem::remove_all(dir);
    }

    // Registers a session with an empty history under `req_id`. The caller gets the same entry the
    // manager was given, so messages added to it later belong to the registered session.
    std::shared_ptr<ChatSessionCacheEntry> session(const std::string& req_id, const std::string& chat) {
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = chat;
        auto e = std::make_shared<ChatSessionCacheEntry>("summary", 100000, std::make_shared<SharedHistory>(),
                                                         entity::ai_provide::Model{}, "item-run",
                                                         std::vector<entity::ai_chat_memory::MemoryTurn>{},
                                                         std::nullopt, ctx, ToolList{}, CancellationToken{});
        sessions->insert(req_id, e);
        return e;
    }
};

// Puts every socket that connects into the chat's room.
class JoinRoom : public http::SocketListener {
public:
    explicit JoinRoom(std::shared_ptr<WsManager> ws) : ws_(std::move(ws)) {}
    boost::asio::awaitable<void> on_connection(std::shared_ptr<WsSocket> socket) override {
        // bench_event polls the size of this room to learn that its client is in, so the name must
        // be the same in both places.
        ws_->join("chat-ev", socket);
        co_return;
    }

private:
    std::shared_ptr<WsManager> ws_;
};

// In each round kEvents direct broadcasts are followed by kEvents handler calls to the same room,
// and both are kept as seconds per event. For example, 0.1 s for 20,000 events is 0.000005 s, or 5
// us.
void bench_event(Store& s) {
    constexpr int kEvents = 20000;
    // One real socket.io client in the room, read as fast as it arrives.
    auto host = std::make_unique<bench::SocketHost>(std::make_shared<JoinRoom>(s.ws));
    // The wait below holds the first round back until the socket has joined. Broadcasts to an
    // empty room would make the first figures too low.
    bench::SocketClient client(host->port());
    while (s.ws->room_size("chat-ev") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Atomic because the reader thread counts while this thread polls the value.
    std::atomic<std::size_t> received{0};
    // The loop has no end of its own: it stops when read_view throws, which happens once the
    // connection is gone.
    std::thread reader([&] {
        try {
            for (;;) {
                client.read_view();
                ++received;
            }
        } catch (const std::exception&) {
        }
    });
    s.session("req-ev", "chat-ev");
    RespAgentDelta d;
    d.head.req_id = "req-ev";
    d.run_id = "run-1";
    d.delta = "a piece of the answer, about as long as a model streams at once";
    const auto event = RespEventAgent::text_delta(d);
    const auto item = event.to_ai_chat_item("chat-ev", std::nullopt, std::nullopt);
    // Made once, outside the timed part, so the anchor pays for the broadcast alone, while the
    // handler starts from the event each time.
    const std::string payload = json::to_sorted_text(item);
    std::vector<double> ours, anchor;
    for (int r = 0; r < kRounds; ++r) {
        anchor.push_back(seconds([&] {
                             for (int i = 0; i < kEvents; ++i) s.ws->broadcast_text("chat-ev", 66, "chat-ev", payload);
                         }) /
                         kEvents);
        run([&]() -> boost::asio::awaitable<void> {
            ours.push_back(seconds([&] {
                               for (int i = 0; i < kEvents; ++i) s.agent->handler_agent_event(event, "chat-ev");
                           }) /
                           kEvents);
            co_return;
        }());
        // Empties the chat's cache between rounds, outside both timings. Otherwise each round
        // would start with the items of the rounds before it still cached.
        auto cached = s.items->get_item_cache("chat-ev");
        AiChatItemService::IdSet ids;
        for (const auto& c : *cached) ids.insert(c.id);
        s.items->remove_ids_from_cache("chat-ev", ids);  // as the write-back does
    }
    // Let the client take what is queued before the connection goes.
    for (int i = 0; i < 2000 && received < static_cast<std::size_t>(2 * kRounds * kEvents); ++i) {
        // At most 2,000 sleeps of 1 ms, so about two seconds, and fewer once 280,000 packets (2 *
        // 7 * 20,000) are in. Falling short is no error; the count printed below shows it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must come before the join: dropping the host ends the connection, and that ends the reader's
    // loop.
    host.reset();
    reader.join();
    std::printf("(events: %zu sent, %zu received by the client)\n", static_cast<std::size_t>(2 * kRounds * kEvents),
                received.load());
    report("handler_agent_event of a 66 delta, one socket in the room (anchor: WsManager::broadcast_text)", "us", 1e6,
           ours, anchor, 1.3);
}

void bench_select(Store& s) {
    constexpr std::size_t kStored = 10000, kCached = 500;
    std::vector<entity::ai_chat_item::Model> rows;
    for (std::size_t i = 0; i < kStored; ++i) {
        entity::ai_chat_item::Model m;
        m.id = id_factory::uuid();
        m.type = i % 2 ? 71 : 65;
        m.chat_id = "chat-sel";
        // 7 and 10,000 share no factor, so each offset from 0 to 9,999 comes up once, but out of
        // insertion order: row 1428 gets 9,996 and row 1429 gets 3.
        m.timestamp = 1700000000000 + static_cast<std::int64_t>(i * 7 % kStored);
        m.context = {{"reqId", "r" + std::to_string(i / 10)}, {"delta", "text of item " + std::to_string(i)}};
        rows.push_back(std::move(m));
        // Flushes at rows 4,999 and 9,999. The second condition would also catch a last, smaller
        // batch if kStored were not a multiple of 5,000.
        if (rows.size() == 5000 || i + 1 == kStored) {
            run([&]() -> boost::asio::awaitable<void> { co_await s.item_dao->insert_batch(std::move(rows)); }());
            // The vector was moved from, so clear() brings it back to a known empty state before
            // it is filled again.
            rows.clear();
        }
    }
    for (std::size_t i = 0; i < kCached; ++i) {
        entity::ai_chat_item::Model m;
        m.id = id_factory::uuid();
        m.type = 66;
        m.chat_id = "chat-sel";
        // Starts above the newest stored timestamp, 1700000009999, so the cached items are all
        // later than the stored ones.
        m.timestamp = 1800000000000 + static_cast<std::int64_t>(i);
        m.context = {{"reqId", "live"}, {"delta", "piece"}};
        s.items->push_item_2_cache("chat-sel", std::move(m));
    }
    std::vector<double> ours, anchor;
    // Both are overwritten in each round; the line printed at the end shows the last one.
    std::size_t got = 0, raw = 0;
    for (int r = 0; r < kRounds; ++r) {
        anchor.push_back(seconds([&] {
            run([&]() -> boost::asio::awaitable<void> { raw = (co_await s.item_dao->find_by_chat_id("chat-sel")).size(); }());
        }));
        ours.push_back(seconds([&] {
            run([&]() -> boost::asio::awaitable<void> { got = (co_await s.items->select_by_chat_id("chat-sel")).size(); }());
        }));
    }
    std::printf("(select: %zu items listed, %zu stored rows read)\n", got, raw);
    report("select_by_chat_id of 10,000 stored + 500 cached items (anchor: AiChatItemDao::find_by_chat_id)", "ms", 1e3,
           ours, anchor, 1.5);
}

// Fills a session with 1,000 messages, saves it once untimed, then times a plain update of the
// saved row against the whole save.
void bench_memory(Store& s) {
    constexpr int kMessages = 1000;
    auto e = s.session("req-mem", "chat-mem");
    {
        // Held only for this block, so the lock is free again before save_run_memory works on the
        // same session.
        std::lock_guard lock(e->messages->mu);
        for (int i = 0; i < kMessages; ++i) {
            // Each text is 131 to 133 characters long, depending on the digits of `i`. Even
            // numbers become user messages and odd ones assistant messages, 500 of each.
            const std::string text = "message " + std::to_string(i) + ": " + std::string(120, 'x');
            if (i % 2) {
                e->messages->messages.push_back(
                    kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text(text)}});
            } else {
                e->messages->messages.push_back(kiln_core::Message::user(text));
            }
        }
    }
    // The anchor writes what the write-back writes: the same payload, one update.
    run(s.agent->save_run_memory("req-mem"));
    // Relies on the untimed save just above, which leaves the chat's row in the DAO's map.
    const auto stored = *s.memory_dao->cache_map().get("chat-mem");
    // A copy, so what read() returned is gone before the updates below begin.
    const auto row = *stored.read();
    std::vector<double> ours, anchor;
    for (int r = 0; r < kRounds; ++r) {
        anchor.push_back(seconds([&] {
            run([&]() -> boost::asio::awaitable<void> { co_await s.memory_dao->update(row); }());
        }));
        ours.push_back(seconds([&] { run(s.agent->save_run_memory("req-mem")); }));
    }
    report("save_run_memory of a 1,000-message session (anchor: one AiChatMemoryDao::update of the same payload)", "ms",
           1e3, ours, anchor, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the Store, whose constructor already runs coroutines.
    runtime::start();
    // The write-back logs each store.
    spdlog::set_level(spdlog::level::warn);
    {
        // One of "event", "select", "memory" as the argument runs that one alone.
        const std::string only = argc > 1 ? argv[1] : "";
        // The inner block destroys the Store, and with it the directory, before main returns. A
        // word other than the three names runs no benchmark.
        Store s;
        if (only.empty() || only == "event") bench_event(s);
        if (only.empty() || only == "select") bench_select(s);
        if (only.empty() || only == "memory") bench_memory(s);
    }
    return 0;
}
