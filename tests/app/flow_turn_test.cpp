// The chat flow of one turn on a running local server over a real app.db:
// the addon messages with machine status, time and referenced targets (the
// inventory made through its routes), the routing verdict against the
// scripted model peer keyed by each agent's preamble, the title, scene,
// language and goal, the role runs, and the ask-user tool, watched from the
// chat's room by the npm socket.io client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <span>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/agent/prompts.hpp"
#include "ai/chat/agent_chat.hpp"
#include "ai/flow/flow_agent_chat.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/tools/conversation/tool_ask_user.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_config.hpp"
#include "base/inventory_daos.hpp"
#include "chat_fixture.hpp"
#include "core/json/codec.hpp"
#include "core/time_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"
#include "support/chat_stream.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"

namespace velmora::test {
namespace flow_turn_test {

using kiln_core::Message;
using Messages = std::vector<Message>;

// Each agent answers by its preamble.
constexpr const char* kRouter = "你是请求分类器";
// Neither this key nor kDirect contains the other, as they differ in spacing and wording. That
// matters where a test searches a preamble for a key with find.
constexpr const char* kMain = "你是 Velmora 主助手";
constexpr const char* kDirect = "你是Velmora助手";

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. tzset then makes the C library read TZ again, without which local time could keep
    // the former zone.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
        ::tzset();
    }
    ~ScopedEnv() {
        // An empty old_ means that the variable was not set, so it is removed again and not left
        // as an empty string.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
        ::tzset();
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object. The callers pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Gives the first text part of a user or assistant message. Other kinds of message, and those
// without a text part, give an empty string.
std::string text_of(const Message& m) {
    if (auto* u = std::get_if<kiln_core::UserMessage>(&m)) {
        for (const auto& part : u->content) {
            if (auto* t = std::get_if<kiln_core::Text>(&part)) return t->text;
        }
    }
    if (auto* a = std::get_if<kiln_core::AssistantMessage>(&m)) {
        for (const auto& part : a->content) {
            if (auto* t = std::get_if<kiln_core::Text>(&part)) return t->text;
        }
    }
    return {};
}

// The router's answer: a JSON object in `wrap` ("{}" stands for the object).
Transcript router_says(const nlohmann::json& decision, std::string wrap = "{}") {
    // wrap must hold "{}": without it find returns npos and replace throws. With "Here it is: {}
    // hope it helps" the two braces give way to the dumped object and the prose stays around it.
    const auto at = wrap.find("{}");
    wrap.replace(at, 2, decision.dump());
    return streamed_answer({wrap});
}

// What a running request starts with.
struct Request {
    // Tests name just the fields they need, as in open({.tools = {ask}}); the rest keep these
    // defaults, so a plain open() has origin 0, no scene, no past turns and an empty history.
    std::int16_t origin = 0;
    std::optional<entity::ai_chat_memory::ChatScene> scene;
    std::vector<entity::ai_chat_memory::MemoryTurn> turns;
    Messages history;
    ToolList tools;
};

// One model turn that calls the tools.
Transcript calls(std::vector<std::pair<std::string, std::string>> list) {
    // Builds a stream by hand: one chunk for each call, then a chunk with the finish reason, then
    // the end marker. The first entry gets index 0 and id "call_1", the second index 1 and
    // "call_2".
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int idx = static_cast<int>(i);
        t.pieces.push_back({completion_chunk({{"tool_calls", nlohmann::json::array({{{"index", idx},
                                                                                    {"id", "call_" + std::to_string(i + 1)},
                                                                                    {"type", "function"},
                                                                                    {"function", {{"name", list[i].first},
                                                                                                  {"arguments", list[i].second}}}}})}}),
                            0});
    }
    // The finish reason comes after the last call, in a chunk with an empty delta, as a streamed
    // completion ends.
    t.pieces.push_back({completion_chunk(nlohmann::json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

// Each test opens a session entry "r1", scripts the model peer by preamble and then runs turn or
// build on the flow component. Results are read from four sides: the returned addon list, the
// shared history and scene in entry, the requests the peer received, and the events the room
// client saw. Scripts, requests and events add up over a test, so loops compare against counts
// taken before each case.
class FlowTurn : public WithInventory<ChatApi> {
protected:
    void SetUp() override {
        // A skip here returns from SetUp before room is made, which is why TearDown tests the
        // pointer first.
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        WithInventory::SetUp();
        started<ConfigDao>();
        started<AiProvideDao>();
        start_inventory();
        // The default config row is in place before a test changes it with mutate, as set_language
        // does.
        run(app.require<ConfigService>()->ensure_default_config());
        flow = app.require<FlowAgentChat>();
        // A resent model call waits a little only.
        app.require<AiStreamRunner>()->set_timing(
            {std::chrono::seconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(30)});
        ask = app.require<ToolAskUser>();
        room = client();
    }
    void TearDown() override {
        // The room client is told to close before the fixture below it is taken down.
        if (room) room->command({{"close", true}});
        WithInventory::TearDown();
    }

    entity::ai_provide::Model provide() const { return peer_provide(peer); }

    // A running request "r1" of the chat.
    std::shared_ptr<ChatSessionCacheEntry> open(Request r = {}) {
        // A later call puts a new entry under the same "r1" and points the fixture's entry at it,
        // so a loop can start each case with a fresh history and scene. The entries of one test
        // share the token cancel.
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = kChat;
        ctx->origin = r.origin;
        auto history = std::make_shared<SharedHistory>();
        history->messages = std::move(r.history);
        // The entry gets the same SharedHistory object that turn and build hand to the flow, so
        // both sides see one list of messages.
        entry = std::make_shared<ChatSessionCacheEntry>("", 100000, history, provide(), "item-run", std::move(r.turns),
                                                        std::move(r.scene), ctx, std::move(r.tools), cancel);
        sessions()->insert("r1", entry);
        return entry;
    }

    struct Turn {
        std::string error;
        Messages addon;
    };
    Turn turn(std::string prompt, Messages addon = {}) {
        // The lambda captures nothing on purpose. A coroutine copies its parameters into its
        // frame, but captures stay in the lambda object, a temporary that may be gone when the
        // coroutine resumes.
        return run_async([](std::shared_ptr<FlowAgentChat> flow, std::shared_ptr<SharedHistory> history,
                            CancellationToken cancel, std::string prompt, Messages addon) -> boost::asio::awaitable<Turn> {
            Turn t;
            t.addon = std::move(addon);
            try {
                // The addon list goes in by reference and the flow appends to it, so t.addon shows
                // what the turn added, even when it throws.
                co_await flow->run("r1", std::move(prompt), {}, history, t.addon, cancel);
            } catch (const std::exception& e) {
                // The error is kept as text, so a test can check it together with the addon list
                // and the history left behind.
                t.error = e.what();
            }
            co_return t;
        }(flow, entry->messages, cancel, std::move(prompt), std::move(addon)));
    }
    struct Built {
        std::string error;
        Messages addon;
    };
    // An empty status leaves the machine status to the flow itself. A given one is awaited in its
    // place.
    Built build(std::string message, std::function<boost::asio::awaitable<std::string>()> status = {}) {
        return run_async([](std::shared_ptr<FlowAgentChat> flow, std::shared_ptr<SharedHistory> history,
                            std::string message,
                            std::function<boost::asio::awaitable<std::string>()> status) -> boost::asio::awaitable<Built> {
            Built b;
            try {
                b.addon = co_await flow->build_addon_messages("r1", std::move(message), history, std::move(status));
            } catch (const std::exception& e) {
                b.error = e.what();
            }
            co_return b;
        }(flow, entry->messages, std::move(message), std::move(status)));
    }
    Messages history() {
        // Copies the list under its own mutex, as the flow may work on it from another thread. The
        // copy can then be compared without the lock.
        std::lock_guard lk(entry->messages->mu);
        return entry->messages->messages;
    }

    // The chat's messages of `type` so far, payloads only.
    std::vector<nlohmann::json> seen(int type) {
        std::vector<nlohmann::json> out;
        // Lines without "msg" are skipped. Each call walks the lines received so far, so counts
        // grow over a test and callers compare them with an earlier count.
        for (const auto& l : room->lines()) {
            if (l.contains("msg") && l["msg"]["type"] == type) out.push_back(l["msg"]["payload"]);
        }
        return out;
    }
    std::size_t routing_statuses() {
        std::size_t n = 0;
        // The comparison adds 0 or 1, so messages of type 76 for other stages are not counted.
        for (const auto& s : seen(76)) n += s["context"]["stage"] == "routing";
        return n;
    }
    static nlohmann::json body(const ModelPeer::Request& r) { return nlohmann::json::parse(r.body); }

    // Reads the database file directly, so the stored title is checked and not a cached row.
    std::string title() { return RawDb(file).one("SELECT title FROM ai_chat WHERE id = 'chat-1'"); }
    void reset_title(std::string title = "new chat") {
        auto row = run(chats()->find_by_id(kChat));
        ASSERT_TRUE(row);
        auto m = *row->read();
        // Without this return the wait below would hang on a change that was not made.
        if (m.title == title) return;
        m.title = std::move(title);
        // Counted before the update. The helper then waits until the room has heard of the rename,
        // so its event cannot slip into the next case's count of renames.
        const auto events = seen(90).size();
        run(chats()->update(std::move(m)));
        ASSERT_TRUE(eventually([&] { return seen(90).size() == events + 1; }));
    }

    // Code 4 is the one the tests set; the flow then names the language "Deutsch".
    void set_language(std::int16_t code) {
        run(app.require<ConfigService>()->mutate([code](entity::config::Model& m) { m.system_language = code; }));
    }

    ModelPeer peer;
    std::shared_ptr<FlowAgentChat> flow;
    std::shared_ptr<ToolAskUser> ask;
    std::shared_ptr<ChatSessionCacheEntry> entry;
    std::unique_ptr<NodeClient> room;
    // One token for the whole test: open gives it to the entry and turn to the flow, so cancelling
    // it here reaches both.
    CancellationToken cancel;
};

TEST_F(FlowTurn, the_flow_component_shares_its_services) {
    EXPECT_EQ(flow->name(), "AgentFlow");
    EXPECT_EQ(flow->phase(), 200);
    EXPECT_TRUE(flow->is_core());
    run(flow->start());
    // A copy reaches the same session entries as the registered cache.
    const FlowAgentChat copy = *flow;
    open();
    // The component is copied by value, yet the copy has to find the entry that open put into the
    // registered cache. A copy with a cache of its own would find nothing.
    EXPECT_EQ(copy.parts().sessions->get("r1"), sessions()->get("r1"));
    EXPECT_EQ(copy.parts().devices, app.require<DeviceService>());
}

// ---- routing

TEST_F(FlowTurn, router_answers_decide_the_role_title_and_language) {
    // Makes "Deutsch" the fallback, a language none of the router answers names, so a fallback
    // cannot be mistaken for a routed language.
    set_language(4);
    struct Case {
        std::string name;
        Transcript router;
        std::string role;  // the preamble key of the agent that ran
        std::string language;
        std::optional<std::string> goal;
        std::string title;  // the chat's title afterwards
        bool warned;
    };
    // The spaces around the goal are there to be trimmed: the case expects "explain DNS" in the
    // scene and in the goal message.
    const nlohmann::json direct = {{"task_kind", "direct_answer"}, {"goal", " explain DNS "}, {"language", "English"},
                                   {"title", "DNS basics"}};
    const nlohmann::json steps = {{"task_kind", "multi_step"}, {"goal", "free disk space"}, {"language", "简体中文"},
                                  {"title", "清理磁盘"}};
    std::vector<Case> cases;
    cases.push_back({"fenced JSON", router_says(direct, "```json\n{}\n```"), kDirect, "English", "explain DNS",
                     "DNS basics", false});
    cases.push_back({"JSON in prose", router_says(steps, "Here it is: {} hope it helps"), kMain, "简体中文",
                     "free disk space", "清理磁盘", false});
    cases.push_back({"prose without JSON", streamed_answer({"I think this needs several steps."}), kMain, "Deutsch",
                     std::nullopt, "new chat", false});
    cases.push_back({"a failed router", failing_answer(), kMain, "Deutsch", std::nullopt, "new chat", true});
    // A null goal counts as no goal and a blank language as no language, while the task kind from
    // the same answer still holds.
    cases.push_back({"no language", router_says({{"task_kind", "direct_answer"}, {"goal", nullptr}, {"language", "  "}}),
                     kDirect, "Deutsch", std::nullopt, "new chat", false});

    chat_row(kChat, entity::ai_chat::kChatUser, 1, "new chat");
    // Scripted once for the whole loop, although the main agent runs in three of the cases and the
    // direct one in two.
    peer.script_for(kMain, {streamed_answer({"main done"})});
    peer.script_for(kDirect, {streamed_answer({"direct done"})});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_title();
        peer.script_for(kRouter, {std::move(c.router)});
        // The peer keeps its requests over the loop, so each case is measured as a difference. A
        // role that wrongly ran as well would show in the other count.
        const auto roles_before = std::make_pair(peer.requests_for(kMain).size(), peer.requests_for(kDirect).size());
        const auto statuses = routing_statuses();
        const auto renames = seen(90).size();
        open({.history = {Message::user("earlier")}});
        LogCapture log;
        const Messages addon_in = {Message::user("[Current Time]x")};
        auto t = turn("free some disk", addon_in);
        ASSERT_EQ(t.error, "");

        // One role ran, after one routing status.
        const bool main = c.role == kMain;
        EXPECT_EQ(peer.requests_for(kMain).size(), roles_before.first + (main ? 1 : 0));
        EXPECT_EQ(peer.requests_for(kDirect).size(), roles_before.second + (main ? 0 : 1));
        ASSERT_TRUE(eventually([&] { return routing_statuses() == statuses + 1; }));

        // The language message is the last addon and sits in the history,
        // with the goal after it; the session keeps the same addon list.
        const Message language = Message::user(prompts::output_language_fixed_text(c.language));
        ASSERT_EQ(t.addon.size(), 2u);
        EXPECT_EQ(t.addon[0], addon_in[0]);
        EXPECT_EQ(t.addon[1], language);
        EXPECT_EQ(entry->addon_messages(), t.addon);
        // The role's run reads it as the history's last message before the
        // goal; the runner leaves addon messages out of what it writes back.
        const auto role_requests = peer.requests_for(c.role);
        const auto sent = body(role_requests.back())["messages"];
        const std::string language_text = prompts::output_language_fixed_text(c.language);
        std::vector<std::string> sent_texts;
        for (const auto& m : sent) {
            if (m["role"] != "user") continue;
            // A message's content may be a plain string or a list of parts. Both forms are valid,
            // so the test reads either.
            sent_texts.push_back(m["content"].is_string() ? m["content"].get<std::string>()
                                                          : m["content"][0].value("text", ""));
        }
        // Even without a goal there are three user texts: earlier, language and prompt. The check
        // also keeps the unsigned n - 3 below from wrapping around.
        ASSERT_GE(sent_texts.size(), 3u) << sent.dump();
        const std::size_t n = sent_texts.size();
        // ... earlier, [language], [goal], prompt.
        EXPECT_EQ(sent_texts[n - (c.goal ? 3 : 2)], language_text) << sent.dump();
        if (c.goal) EXPECT_EQ(sent_texts[n - 2], "[Current Goal]\n" + *c.goal);
        EXPECT_EQ(sent_texts[n - 1], "free some disk");
        const auto h = history();
        // The language was sent to the model as part of the history, but must be gone from the
        // shared one after the run. If it stayed, later turns would pile up language messages.
        EXPECT_EQ(std::find(h.begin(), h.end(), language), h.end());
        std::size_t goals = std::count_if(h.begin(), h.end(), FlowAgentChat::is_goal_message);
        EXPECT_EQ(goals, c.goal ? 1u : 0u);
        if (c.goal) {
            EXPECT_NE(std::find(h.begin(), h.end(), FlowAgentChat::goal_message(*c.goal)), h.end());
        }

        // The scene keeps kind, goal and language, never the title.
        auto scene = entry->scene();
        ASSERT_TRUE(scene);
        // The scene stores the kind as a number: 1 for the multi-step role, 0 for the direct
        // answer.
        EXPECT_EQ(scene->task_kind, main ? 1 : 0);
        EXPECT_EQ(scene->goal, c.goal);
        EXPECT_EQ(scene->language, c.language);

        // A title only from the router, through the chat service.
        EXPECT_EQ(title(), c.title);
        // Prose without JSON, a failed router and an answer without a title must all leave the
        // name alone, so no rename event may arrive for them.
        const bool renamed = c.title != "new chat";
        ASSERT_TRUE(eventually([&] { return seen(90).size() == renames + (renamed ? 1u : 0u); }));

        bool warned = false;
        // Matches the start of the line and leaves the error text after err= open. Prose without
        // JSON falls back to the main agent too, but is not logged as a failure.
        for (const auto& l : log.lines()) warned |= l.find("[ai] 分流失败, 回退 MultiStep 继续执行 req_id=r1 err=") == 0;
        EXPECT_EQ(warned, c.warned);
    }
}

TEST_F(FlowTurn, router_sees_a_slim_tail_and_leaves_the_history_alone) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "new chat");
    Messages long_history;
    for (int i = 0; i < 40; ++i) {
        // Even numbers are user messages and odd ones assistant messages, so the tail covers both
        // roles.
        long_history.push_back(i % 2 ? Message(kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text("h" + std::to_string(i))}})
                                     : Message::user("h" + std::to_string(i)));
    }
    open({.history = long_history});
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"goal", "g"}, {"language", "English"}})});
    // Calls the router step alone, without a role run after it, so whatever changes in the history
    // would be its doing.
    auto decision = run_async(flow->classify("r1", "the prompt", {Message::user("[Current Time]x")}, entry->messages, cancel));
    EXPECT_EQ(decision.task_kind, TaskKind::MultiStep);
    EXPECT_EQ(decision.language, "English");
    EXPECT_EQ(history(), long_history);

    auto routed = peer.requests_for(kRouter);
    ASSERT_EQ(routed.size(), 1u);
    const auto b = body(routed[0]);
    EXPECT_FALSE(b.contains("tools") && !b["tools"].empty());
    const std::string text = b["messages"].dump();
    // The quotes make the match exact. Of the 40 messages the last 12 are sent, h28 to h39, so h27
    // is the first one that must be missing.
    EXPECT_EQ(text.find("\"h27\""), std::string::npos) << text;
    for (int i = 28; i < 40; ++i) EXPECT_NE(text.find("\"h" + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_NE(text.find("the prompt"), std::string::npos);
    EXPECT_EQ(text.find("image"), std::string::npos);
}

TEST_F(FlowTurn, scenes_restore_only_for_continuing_origins) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "new chat");
    // Kind 0 with no goal: a goal is not required for a scene to be restored.
    const entity::ai_chat_memory::ChatScene direct{0, std::nullopt, "English"};
    struct Case {
        std::int16_t origin;
        std::optional<entity::ai_chat_memory::ChatScene> scene;
        bool routed;
        std::string error;
    };
    // A scene is taken up again for origins 1, 2 and 6, provided it has a language. The origin 6
    // case without a language is routed like one with no scene at all. A task kind outside 0 and 1
    // is an error, not a reason to fall back on the router.
    const std::vector<Case> cases = {
        {1, direct, false, ""},
        {2, direct, false, ""},
        {6, direct, false, ""},
        {0, direct, true, ""},
        {3, direct, true, ""},
        {4, direct, true, ""},
        {6, entity::ai_chat_memory::ChatScene{1, "g", std::nullopt}, true, ""},
        {6, std::nullopt, true, ""},
        {6, entity::ai_chat_memory::ChatScene{2, "g", "English"}, false, "unknown scene task_kind: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"goal", "routed goal"},
                                               {"language", "English"}, {"title", "Routed"}})});
        peer.script_for(kMain, {streamed_answer({"main done"})});
        peer.script_for(kDirect, {streamed_answer({"direct done"})});
        // Marks where this case's requests begin; the slice below holds those made by this turn
        // alone.
        const auto before = peer.requests().size();
        const auto statuses = routing_statuses();
        LogCapture log;
        open({.origin = c.origin, .scene = c.scene});
        auto t = turn("go on");
        EXPECT_EQ(t.error, c.error);
        const auto requests = peer.requests();
        const auto after = std::vector<ModelPeer::Request>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
        std::size_t router = 0, direct_runs = 0;
        for (const auto& r : after) {
            // Searches the preamble and not the whole body, where the key might also occur in a
            // message.
            router += ModelPeer::preamble_of(r.body).find(kRouter) != std::string::npos;
            direct_runs += ModelPeer::preamble_of(r.body).find(kDirect) != std::string::npos;
        }
        EXPECT_EQ(router, c.routed ? 1u : 0u);
        // The unknown kind is refused before any model call and before the history is touched. The
        // title cannot have changed either, so the reset at the end of the loop is skipped.
        if (!c.error.empty()) {
            EXPECT_TRUE(after.empty());
            EXPECT_TRUE(history().empty());
            continue;
        }
        if (!c.routed) {
            // The restored role runs with the scene written back; no status, no title.
            EXPECT_EQ(direct_runs, 1u);
            EXPECT_EQ(entry->scene(), c.scene);
            bool logged = false;
            for (const auto& l : log.lines()) logged |= l == "[ai] req_id=r1 还原现场 task_kind=DirectAnswer goal=(none) language=English";
            EXPECT_TRUE(logged);
            // An absent event cannot be waited for, so a stray status gets 100 ms to arrive before
            // the count is compared.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(routing_statuses(), statuses);
            EXPECT_EQ(title(), "new chat");
        } else {
            ASSERT_TRUE(eventually([&] { return routing_statuses() == statuses + 1; }));
        }
        // Routed cases leave the title "Routed". It goes back before the next case, or the check
        // for "new chat" in a restored case would fail.
        reset_title();
    }
}

TEST_F(FlowTurn, cancel_before_routing_ends_the_turn_with_nothing_run) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "new chat");
    // The router has a title ready, so a turn that went on despite the cancel would show in the
    // chat's name as well as in the peer's requests.
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"language", "English"}, {"title", "T"}})});
    open({.history = {Message::user("earlier")}});
    // Fired before the turn starts. The turn then ends without an error, since a cancel is a
    // normal end.
    cancel.cancel();
    LogCapture log;
    auto t = turn("hello");
    EXPECT_EQ(t.error, "");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_TRUE(t.addon.empty());
    EXPECT_EQ(history(), Messages{Message::user("earlier")});
    EXPECT_FALSE(entry->scene());
    EXPECT_EQ(title(), "new chat");
    // A cancelled router call must not be taken for a failed one, which would be logged and
    // followed by a run of the main agent.
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("[ai] 分流失败"), std::string::npos) << l;
}

TEST_F(FlowTurn, one_goal_message_the_newest) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    // Past turns hold their messages as raw JSON, so the goal has to be recognised in that form as
    // well as in the live history.
    const auto goal_json = velmora::json::to_value(FlowAgentChat::goal_message("old goal")).raw();
    const auto plain_json = velmora::json::to_value(Message::user("keep me")).raw();
    // The first turn mixes a goal with a plain message and the second holds a goal alone, which
    // shows whether a turn emptied by the removal survives. The history starts with a text typed
    // by the user in the goal's form; it counts as a goal message and is removed like one.
    open({.turns = {{"i1", {goal_json, plain_json}}, {"i2", {goal_json}}},
          .history = {Message::user("[Current Goal]\nwritten by the user"), Message::user("keep me")}});
    peer.script_for(kMain, {streamed_answer({"done"})});
    // Runs one whole turn with the given goal. Every such turn first drops the goal messages it
    // finds and then adds its own, if it has one.
    auto goal = [&](nlohmann::json g) {
        peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"goal", g}, {"language", "English"}})});
        ASSERT_EQ(turn("step").error, "");
    };
    goal("first goal");
    goal(" second goal ");
    auto h = history();
    EXPECT_EQ(std::count_if(h.begin(), h.end(), FlowAgentChat::is_goal_message), 1);
    EXPECT_NE(std::find(h.begin(), h.end(), FlowAgentChat::goal_message("second goal")), h.end());
    EXPECT_NE(std::find(h.begin(), h.end(), Message::user("keep me")), h.end());
    // The remembered turns keep their items, without goals.
    const auto turns = sessions()->turns("r1");
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].item_id, "i1");
    EXPECT_EQ(turns[0].messages, std::vector<nlohmann::json>{plain_json});
    EXPECT_EQ(turns[1].item_id, "i2");
    // The turn stays in the list with no messages left, so its item id is still there for later
    // use.
    EXPECT_TRUE(turns[1].messages.empty());

    // No new goal does not mean that the old one goes on: the message of the second turn has to
    // disappear.
    goal(nullptr);
    h = history();
    EXPECT_EQ(std::count_if(h.begin(), h.end(), FlowAgentChat::is_goal_message), 0);
}

// ---- roles

TEST_F(FlowTurn, direct_runs_without_tools_and_main_with_the_main_tools) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    peer.script_for(kMain, {streamed_answer({"main done"})});
    peer.script_for(kDirect, {streamed_answer({"direct done"})});
    // Both turns run on this one session, so the tool is at hand in each. That the direct agent
    // gets none is decided by its role.
    open({.tools = {ask}});
    // The router is scripted again between the turns, so the same session goes first to the direct
    // agent and then to the main one.
    peer.script_for(kRouter, {router_says({{"task_kind", "direct_answer"}, {"language", "English"}})});
    ASSERT_EQ(turn("what is DNS").error, "");
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"language", "English"}})});
    ASSERT_EQ(turn("clean the disk").error, "");

    auto direct_req = peer.requests_for(kDirect);
    auto main_req = peer.requests_for(kMain);
    ASSERT_EQ(direct_req.size(), 1u);
    ASSERT_EQ(main_req.size(), 1u);
    const auto d = body(direct_req[0]);
    // Both forms of having no tools are accepted, a missing key and an empty list.
    EXPECT_TRUE(!d.contains("tools") || d["tools"].empty()) << d.dump();
    const auto m = body(main_req[0]);
    ASSERT_TRUE(m.contains("tools")) << m.dump();
    std::vector<std::string> names;
    for (const auto& t : m["tools"]) names.push_back(t["function"]["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "ask_user"), names.end());
}

// A main-domain tool that holds each call for a while and counts the calls running at once.
class HeldTool final : public ToolBase {
public:
    // Held by shared_ptr, so the test can read the numbers after the run. The mutex is needed
    // because the calls may run on several threads.
    struct Counts {
        std::mutex mu;
        int running = 0;
        int most = 0;
        int calls = 0;
    };
    explicit HeldTool(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
    std::int16_t tool_id() const override { return 6; }  // shell_exec's wire name
    std::span<const std::uint8_t> domains() const override { return kMain; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef) const override {
        // The handler captures this copy and not the tool object, so it stays valid when the tool
        // is gone before a call ends.
        auto counts = counts_;
        return kiln_agent::DynamicTool(
            std::string(wire_name()), "held", kiln_agent::Value::parse(R"({"type":"object"})"),
            [counts](kiln_agent::Value, kiln_agent::ToolContext&) -> boost::asio::awaitable<kiln_agent::ToolOutcome> {
                {
                    // The lock covers just the counting and is released before the await. Held
                    // across it, it would block the other calls and might be unlocked on another
                    // thread.
                    std::lock_guard lk(counts->mu);
                    // Raises running first and then compares: with three calls in flight a fourth
                    // makes running 4, and most follows to 4.
                    counts->most = std::max(counts->most, ++counts->running);
                    ++counts->calls;
                }
                // Long enough for calls started together to overlap. If each returned at once,
                // most could stay at 1 even with parallel runs.
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(150));
                co_await timer.async_wait(boost::asio::use_awaitable);
                {
                    std::lock_guard lk(counts->mu);
                    --counts->running;
                }
                co_return kiln_agent::ToolOutcome::success(kiln_agent::ToolOutput::text("held"));
            });
    }

private:
    // Hides the preamble key of the same name inside this class, so domains() returns this list.
    static constexpr std::uint8_t kMain[] = {0};
    std::shared_ptr<Counts> counts_;
};

TEST_F(FlowTurn, main_runs_four_tool_calls_at_once) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    auto counts = std::make_shared<HeldTool::Counts>();
    open({.tools = {std::make_shared<HeldTool>(counts)}});
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"language", "English"}})});
    // Six calls are two more than may run together, so both sides show: most must reach four and
    // must not pass it.
    std::vector<std::pair<std::string, std::string>> six(6, {"shell_exec", "{}"});
    peer.script_for(kMain, {calls(six), streamed_answer({"all held"})});
    ASSERT_EQ(turn("hold six").error, "");
    EXPECT_EQ(counts->calls, 6);
    EXPECT_EQ(counts->most, 4);
    // One request brought the six calls and the second, with all their results, the final answer.
    EXPECT_EQ(peer.requests_for(kMain).size(), 2u);
}

TEST_F(FlowTurn, role_errors_end_the_turn_unchanged) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    // A request without a session: the router falls back, the main agent cannot be built.
    open();
    // The entry is gone from the cache, but the fixture still holds it, so turn can go on using
    // its history and the flow alone fails on the lookup.
    sessions()->remove("r1");
    LogCapture log;
    auto t = turn("hello");
    EXPECT_EQ(t.error, "unknown req_id: r1");
    // Router and main agent both stop at the lookup, before a model is called. The same error thus
    // appears twice, first in the fallback warning and then as the error of the turn.
    EXPECT_TRUE(peer.requests().empty());
    bool warned = false;
    for (const auto& l : log.lines()) warned |= l == "[ai] 分流失败, 回退 MultiStep 继续执行 req_id=r1 err=unknown req_id: r1";
    EXPECT_TRUE(warned);
}

// ---- addon messages

TEST(FlowTime, date_weekday_zone_and_part_of_day) {
    constexpr std::int64_t kDay = 1797379200000;  // 2026-12-16 00:00:00 UTC, a Wednesday
    constexpr std::int64_t h = 3600000, m = 60000, s = 1000;
    struct Case {
        const char* tz;
        std::int64_t at;
        std::string text;
    };
    const std::string tail = " (需要精确时刻时用系统命令查询)";
    // POSIX zone strings count west as positive, so "XXX-8" is UTC+08:00 and "EST5" is UTC-05:00.
    // At 02:00 UTC on the 16th it is 21:00 on the 15th in the latter, so date and weekday change
    // as well. The UTC0 cases walk the borders of the day's parts at 6, 9, 12, 14, 18 and 23
    // o'clock, and those with - s stand one second before a border.
    const std::vector<Case> cases = {
        {"XXX-8", kDay + 12 * h + 15 * m, "[Current Time]2026-12-16 星期三 (UTC+08:00) · 晚间" + tail},
        {"UTC0", kDay + 12 * h + 15 * m, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 午间" + tail},
        {"EST5", kDay + 2 * h, "[Current Time]2026-12-15 星期二 (UTC-05:00) · 晚间" + tail},
        {"XXX-5:30", kDay, "[Current Time]2026-12-16 星期三 (UTC+05:30) · 深夜" + tail},
        {"UTC0", kDay + 6 * h - s, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 深夜" + tail},
        {"UTC0", kDay + 6 * h, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 清晨" + tail},
        {"UTC0", kDay + 9 * h - s, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 清晨" + tail},
        {"UTC0", kDay + 9 * h, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 上午" + tail},
        {"UTC0", kDay + 12 * h, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 午间" + tail},
        {"UTC0", kDay + 14 * h, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 下午" + tail},
        {"UTC0", kDay + 18 * h, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 晚间" + tail},
        {"UTC0", kDay + 23 * h - s, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 晚间" + tail},
        {"UTC0", kDay + 23 * h, "[Current Time]2026-12-16 星期三 (UTC+00:00) · 深夜" + tail},
        {"UTC0", kDay + 4 * 24 * h, "[Current Time]2026-12-20 星期日 (UTC+00:00) · 深夜" + tail},
    };
    for (const auto& c : cases) {
        // Lives for one case, so the next starts from the zone the process had before.
        ScopedEnv tz("TZ", c.tz);
        EXPECT_EQ(FlowAgentChat::format_time(c.at), c.text) << c.tz << " " << c.at;
    }
}

TEST(FlowTime, gap_wording) {
    // The gap is cut down to whole units and not rounded: 86399999 ms is one short of a day and
    // gives 23 hours, and one short of two days gives 1 day. A negative gap, as from a clock set
    // back, reads like none.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {-5, "不到 1 小时"},          {0, "不到 1 小时"},         {300000, "不到 1 小时"},
        {3599999, "不到 1 小时"},     {3600000, "约 1 小时"},     {86399999, "约 23 小时"},
        {86400000, "约 1 天"},        {2 * 86400000 - 1, "约 1 天"}, {10 * 86400000LL + 5, "约 10 天"},
    };
    for (const auto& [gap, text] : cases) EXPECT_EQ(FlowAgentChat::format_gap(gap), text) << gap;
}

TEST(FlowAddon, removal_takes_every_equal_message_and_nothing_else) {
    const Message status = Message::user("[Operating System Status]{}");
    // Same text but another role: messages are compared as a whole, so this one has to stay.
    const Message assistant_twin(kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text("[Operating System Status]{}")}});
    SharedHistory h;
    // Holds the status three times, twice as copies and once built anew. All three must go,
    // because equality counts and not identity or the first match.
    h.messages = {Message::user("mine"), status, assistant_twin, Message::user("[Operating System Status]{}"), status};
    FlowAgentChat::remove_addon_messages(h, {});
    EXPECT_EQ(h.messages.size(), 5u);
    FlowAgentChat::remove_addon_messages(h, {status});
    EXPECT_EQ(h.messages, (Messages{Message::user("mine"), assistant_twin}));
}

TEST_F(FlowTurn, status_message_carries_the_machine_language_and_host_profile) {
    set_language(4);
    run(app.require<ConfigService>()->mutate([](entity::config::Model& m) { m.local_shell_id = std::nullopt; }));
    open();
    auto local = app.require<DeviceService>()->select_local_device();
    struct Case {
        std::optional<std::string> shell;
        std::optional<std::string> profile;
        std::string terminal;  // JSON
        std::string profile_section;
    };
    // The second profile is made of spaces and an ideographic space, which count as blank, so no
    // section appears. The third loses the blanks at its ends but keeps the line break inside. A
    // shell id that matches nothing is passed on as it stands.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "null", ""},
        {"no-such-shell", "   \u3000", "\"no-such-shell\"", ""},
        {std::nullopt, "  web farm\nrack 4  ", "null", "\n[Host Profile device_id=000000]\nweb farm\nrack 4"},
    };
    // Group 1 is the terminal value, group 2 exists for the choice of true or false and is not
    // checked, as it depends on the machine, and group 3 is the rest. The rest uses [\s\S] because
    // a dot does not match a line break, which the profile section has.
    const std::regex shape(R"(\[Operating System Status\]\{"cpuInfo":"[^"]+","diskInfo":"[^"]*","memoryInfo":"\d+ MB / \d+ MB","terminal":(.*),"platformInfo":\{"os":"linux","mobile":false,"has_serial":true,"has_web_login":true,"has_local_shell":(true|false)\}\}\n\[App Language\]Deutsch([\s\S]*))");
    for (const auto& c : cases) {
        run(app.require<ConfigService>()->mutate([&](entity::config::Model& m) { m.local_shell_id = c.shell; }));
        // Writes into the row the device service holds, so the flow sees the profile with no save
        // in between.
        local.write()->profile = c.profile;
        auto b = build("no references");
        ASSERT_EQ(b.error, "");
        ASSERT_EQ(b.addon.size(), 2u);
        // The history was empty before the build, so it now equals the addon list exactly. This
        // holds for later cases because each one removes its messages at the end.
        EXPECT_EQ(history(), b.addon);
        const std::string status = text_of(b.addon[0]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(status, m, shape)) << status;
        // The group is compared as JSON text: no shell is the word null, and a set shell comes in
        // quotes.
        EXPECT_EQ(m[1].str(), c.terminal);
        EXPECT_EQ(m[3].str(), c.profile_section);
        FlowAgentChat::remove_addon_messages(*entry->messages, b.addon);
    }
    local.write()->profile = std::nullopt;
}

// A status message begun before the turn stands where the turn's own would;
// its failure fails the build, which leaves the history as it found it.
TEST_F(FlowTurn, status_begun_earlier_takes_the_status_place) {
    open();
    const Messages before = history();
    auto given = build("hi", []() -> boost::asio::awaitable<std::string> { co_return "[Operating System Status]given"; });
    ASSERT_EQ(given.error, "");
    ASSERT_EQ(given.addon.size(), 2u);
    // The given text stands alone, without the flow's own machine status beside it, and the time
    // message keeps second place.
    EXPECT_EQ(text_of(given.addon[0]), "[Operating System Status]given");
    EXPECT_TRUE(text_of(given.addon[1]).starts_with("[Current Time]")) << text_of(given.addon[1]);
    FlowAgentChat::remove_addon_messages(*entry->messages, given.addon);

    auto failed = build("hi", []() -> boost::asio::awaitable<std::string> {
        // The co_return after it makes the lambda a coroutine, so the error is thrown when the
        // flow awaits the status and not when it calls the function.
        throw Error("status unreadable");
        co_return std::string();
    });
    EXPECT_EQ(failed.error, "status unreadable");
    EXPECT_TRUE(failed.addon.empty());
    EXPECT_EQ(history(), before);
}

TEST_F(FlowTurn, time_message_follows_the_zone_and_the_last_exchange) {
    // Pins the zone for the whole test, as both the expected texts and the flow's own depend on
    // it.
    ScopedEnv tz("TZ", "XXX-8");
    const auto now = time_util::now_millis();
    // The extra second keeps the gap above three hours whenever the message is built, so cutting
    // to whole hours gives 3 and not 2.
    store(item("old", 65, now - 3 * 3600000 - 1000, nlohmann::json::object()));
    // Is 290 seconds old, which the flow treats as still the same conversation, so no gap line is
    // expected.
    store(item("recent", 65, now - 290000, nlohmann::json::object()));
    struct Case {
        std::vector<entity::ai_chat_memory::MemoryTurn> turns;
        std::string gap;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"old", {}}}, "\n距上次对话: 约 3 小时"},
        {{{"recent", {}}, {"old", {}}}, "\n距上次对话: 约 3 小时"},  // the last turn counts
        {{{"old", {}}, {"recent", {}}}, ""},
        {{{"gone", {}}}, ""},
    };
    // The turn "gone" has no stored item, so its time is unknown and the line is left out without
    // an error.
    for (const auto& c : cases) {
        open({.turns = c.turns});
        // The build reads the clock itself. The text is formatted before and after it and either
        // may match, so a run across midnight or a change in the part of the day does not fail.
        const auto before = FlowAgentChat::format_time(time_util::now_millis());
        auto b = build("hi");
        const auto after = FlowAgentChat::format_time(time_util::now_millis());
        ASSERT_EQ(b.error, "");
        ASSERT_EQ(b.addon.size(), 2u);
        const std::string text = text_of(b.addon[1]);
        EXPECT_TRUE(text == before + c.gap || text == after + c.gap) << text;
        EXPECT_NE(text.find("(UTC+08:00)"), std::string::npos) << text;
    }
}

// ---- referenced targets

class FlowTargets : public FlowTurn {
protected:
    // A device made through the inventory route; its id.
    std::string save(const std::string& name, const std::string& host, nlohmann::json group_id = nullptr,
                     nlohmann::json profile = nullptr) {
        // The empty id leaves the choice to the server; the id it gave is read from the answer and
        // used in the references.
        nlohmann::json device = {{"id", ""}, {"name", name}, {"host", host}, {"type", 1}, {"os_type", 3},
                                 {"profile", profile}, {"updated_at", 0}};
        auto saved = envelope("POST", "/device/save_with_config", nlohmann::json{{"device", device}, {"group_id", group_id}}.dump());
        EXPECT_EQ(saved["code"], 200) << saved;
        // Distinct update times: the listing is newest first.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return saved["data"]["device"]["id"];
    }
    std::string group(const std::string& name) {
        auto g = envelope("POST", "/group/insert", nlohmann::json{{"name", name}}.dump());
        EXPECT_EQ(g["code"], 200) << g;
        return g["data"]["id"];
    }
    // The targets text of a message, or its error.
    std::string targets(const std::string& message) {
        auto b = build(message);
        if (!b.error.empty()) return "error: " + b.error;
        // Status and time messages are always there in a build that succeeds, so two messages mean
        // that no target was referenced, and a third is the targets message.
        if (b.addon.size() == 2) return "none";
        EXPECT_EQ(b.addon.size(), 3u);
        return text_of(b.addon.back());
    }
    // The text is compared byte by byte, so the keys must come in the order the flow writes them.
    // ordered_json keeps the order of insertion, where plain json would sort them.
    static std::string header(const nlohmann::ordered_json& j) { return "[Referenced Chat Targets]" + j.dump(); }
    static nlohmann::ordered_json dev(const std::string& id, const std::string& name, const std::string& host,
                                      std::optional<std::string> profile = std::nullopt) {
        nlohmann::ordered_json d = {{"device_id", id}, {"name", name}, {"host", host}, {"os_type", 3}};
        // A device without a profile has no such key at all, not a null.
        if (profile) d["profile"] = *profile;
        return d;
    }
};

TEST_F(FlowTargets, inventory_references_resolve_in_token_order) {
    using oj = nlohmann::ordered_json;
    open();
    const std::string lab = group("lab"), empty = group("empty");
    // Saved in the order d3, d2, d1. As the listing is newest first, the group lists d2 before d3.
    const std::string d3 = save("d3", "10.0.0.3", lab);
    const std::string d2 = save("d2", "10.0.0.2", lab, "  edge box  ");
    // With no group given, the device turns up in the group 000000. Its profile is blank, so j1 is
    // expected without that key.
    const std::string d1 = save("d1", "10.0.0.1", nullptr, " \u3000 ");
    std::string upper = d1;
    // The cast is needed because toupper is undefined for a negative char. The upper-case id must
    // not be found, which shows that ids are matched by case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const oj j1 = dev(d1, "d1", "10.0.0.1"), j2 = dev(d2, "d2", "10.0.0.2", "edge box"), j3 = dev(d3, "d3", "10.0.0.3");

    struct Case {
        std::string message;
        std::string expected;
    };
    // Devices follow the tokens, with a group's devices put in where its token stands, and repeats
    // stay: device d2, group lab, d2, d2 gives d2, d2, d3, d2, d2. Blanks around an id are
    // trimmed. One unknown reference fails the whole build, even after a good one. A capital in
    // the kind or a missing bracket leaves plain text.
    const std::vector<Case> cases = {
        {"no references", "none"},
        // Server and prompt references make messages of their own.
        {"@[skill:x] @[mcptool:s/t]", "none"},
        {"check @[device:" + d1 + "]", header(oj{{"devices", oj::array({j1})}})},
        {"@[device:" + d1 + "] and @[group: " + lab + " ]",
         header(oj{{"groups", oj::array({oj{{"group_id", lab}, {"name", "lab"}, {"device_ids", oj::array({d2, d3})}}})},
                   {"devices", oj::array({j1, j2, j3})}})},
        {"@[group:" + empty + "]",
         header(oj{{"groups", oj::array({oj{{"group_id", empty}, {"name", "empty"}, {"device_ids", oj::array()}}})}})},
        {"@[group:000000]",
         header(oj{{"groups", oj::array({oj{{"group_id", "000000"}, {"name", "DefaultGroup"}, {"device_ids", oj::array({d1})}}})},
                   {"devices", oj::array({j1})}})},
        {"@[device:" + d2 + "] @[group:" + lab + "] @[device:" + d2 + "] x @[device:" + d2 + "]",
         header(oj{{"groups", oj::array({oj{{"group_id", lab}, {"name", "lab"}, {"device_ids", oj::array({d2, d3})}}})},
                   {"devices", oj::array({j2, j2, j3, j2, j2})}})},
        {"@[device:" + upper + "]", "error: referenced device not found: " + upper},
        {"@[device:000000]", "error: referenced device not found: 000000"},
        {"@[device:" + d1 + "] @[group:nope]", "error: referenced group not found: nope"},
        {"@[Device:" + d1 + "] @[device:" + d1, "none"},
    };
    for (const auto& c : cases) {
        const auto before = history();
        EXPECT_EQ(targets(c.message), c.expected) << c.message;
        if (c.expected.starts_with("error: ")) EXPECT_EQ(history(), before) << "a failed build leaves nothing";
        FlowAgentChat::remove_addon_messages(*entry->messages, entry->messages->messages);
    }
}

TEST_F(FlowTargets, local_paths_must_exist_and_be_absolute) {
    using oj = nlohmann::ordered_json;
    open();
    const auto root = dir / "refs";
    std::filesystem::create_directories(root / "folder");
    // On Linux a backslash is an ordinary character of a file name. The path is kept whole, but
    // the display name starts after the backslash, so this one is shown as "b.txt".
    std::ofstream(root / "a\\b.txt") << "x";
    std::ofstream(root / "plain.txt") << "x";
    std::filesystem::create_symlink(root / "plain.txt", root / "link");
    // The link itself exists and its target does not, so the check has to follow links to refuse
    // it.
    std::filesystem::create_symlink(root / "missing", root / "broken");
    // A pipe exists but is neither file nor folder. Where a FIFO cannot be made the test stops
    // here, as its case would then report a missing path.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::string r = root.string();
    // In the expected text kind 1 is a folder and kind 0 a file; a link takes the kind of its
    // target.
    auto path = [](const std::string& p, const std::string& name, int kind) {
        return "[Referenced Chat Targets]" + oj{{"local_paths", oj::array({oj{{"path", p}, {"name", name}, {"entry_kind", kind}}})}}.dump();
    };
    struct Case {
        std::string message;
        std::string expected;
    };
    // A trailing slash stays in the path but is dropped from the name, and for "/" the name is the
    // slash itself. A tilde is not expanded, so it counts as relative. In the last two cases both
    // references are bad, and the error names the one that comes first in the message.
    const std::vector<Case> cases = {
        {"@[localpath:/]", path("/", "/", 1)},
        {"@[localpath: " + r + "/folder/ ]", path(r + "/folder/", "folder", 1)},
        {"@[localpath:" + r + "/a\\b.txt]", path(r + "/a\\b.txt", "b.txt", 0)},
        {"@[localpath:" + r + "/link]", path(r + "/link", "link", 0)},
        {"@[localpath:" + r + "/broken]", "error: referenced local path not found: " + r + "/broken"},
        {"@[localpath:" + r + "/pipe]", "error: referenced local path is neither file nor directory: " + r + "/pipe"},
        {"@[localpath:refs/plain.txt]", "error: referenced local path must be absolute: refs/plain.txt"},
        {"@[localpath:~/plain.txt]", "error: referenced local path must be absolute: ~/plain.txt"},
        {"@[localpath:" + r + "/missing] @[device:nope]", "error: referenced local path not found: " + r + "/missing"},
        {"@[device:nope] @[localpath:" + r + "/missing]", "error: referenced device not found: nope"},
    };
    for (const auto& c : cases) {
        const auto before = history();
        EXPECT_EQ(targets(c.message), c.expected) << c.message;
        if (c.expected.starts_with("error: ")) EXPECT_EQ(history(), before);
        FlowAgentChat::remove_addon_messages(*entry->messages, entry->messages->messages);
    }
}

// ---- ask_user

TEST_F(FlowTurn, ask_user_shows_the_questions_and_ends_the_round) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    open({.tools = {ask}});
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"language", "English"}})});
    // The unknown key "extra" must be dropped. The first question has no allow_multiple and the
    // second no options; the event below has to show them filled in as false and as an empty list.
    const nlohmann::json questions = nlohmann::json::array(
        {{{"id", "q1"}, {"prompt", "Which disk?"}, {"options", {{{"id", "a"}, {"label", "sda (推荐)"}}, {{"id", "b"}, {"label", "sdb"}}}}, {"extra", 1}},
         {{"id", "q2"}, {"prompt", "Reboot?"}, {"allow_multiple", true}}});
    // The second answer is there to be left unused: if the round went on after the tool, the peer
    // would get a second request for the main agent.
    peer.script_for(kMain, {calls({{"ask_user", nlohmann::json{{"questions", questions}}.dump()}}), streamed_answer({"never"})});
    auto t = turn("clean up");
    EXPECT_EQ(t.error, "");
    // No further model call in this round.
    EXPECT_EQ(peer.requests_for(kMain).size(), 1u);

    // The card is announced from the stream, which the tool may outrun.
    ASSERT_TRUE(eventually([&] { return seen(77).size() == 1 && !seen(69).empty() && !seen(68).empty(); }));
    const auto card = seen(68).at(0);
    const auto question = seen(77).at(0);
    // The question hangs under the card of the tool call: its pid is the card's id, and both carry
    // the same callId. The tool's end event refers to the card in the same way.
    EXPECT_EQ(question["pid"], card["id"]);
    EXPECT_EQ(question["context"]["callId"], card["context"]["callId"]);
    EXPECT_EQ(question["context"]["toolId"], "ask_user");
    EXPECT_EQ(question["context"]["reqId"], "r1");
    EXPECT_FALSE(question["context"].contains("state"));
    EXPECT_EQ(question["context"]["questions"],
              nlohmann::json::parse(R"j([{"id":"q1","prompt":"Which disk?","options":[{"id":"a","label":"sda (推荐)"},{"id":"b","label":"sdb"}],"allow_multiple":false},)j"
                                    R"j({"id":"q2","prompt":"Reboot?","options":[],"allow_multiple":true}])j"));
    const auto dones = seen(69);
    ASSERT_EQ(dones.size(), 1u);
    EXPECT_EQ(dones[0]["pid"], card["id"]);
    // The call ends at once with a fixed result and does not wait for the user's answer.
    EXPECT_EQ(dones[0]["context"]["result"], std::string(ToolAskUser::kResult));
    // The question is kept under the call's card.
    ASSERT_TRUE(eventually([&] { return count("ai_chat_item", "type = 77") == "1"; }));
    EXPECT_EQ(RawDb(file).one("SELECT pid FROM ai_chat_item WHERE type = 77"), card["id"].get<std::string>());
    // The request goes on: only the run's own token fired.
    EXPECT_FALSE(cancel.is_cancelled());
}

TEST_F(FlowTurn, ask_user_refuses_bad_questions_and_the_run_goes_on) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    auto q = [](std::string id, std::string prompt) { return nlohmann::json{{"id", id}, {"prompt", prompt}, {"options", nlohmann::json::array()}}; };
    nlohmann::json six = nlohmann::json::array();
    // Six questions are one more than the five allowed.
    for (int i = 0; i < 6; ++i) six.push_back(q("q" + std::to_string(i), "p"));
    // In the third case the first question has a blank id and the second a blank prompt, and the
    // error for the earlier question wins. A prompt made of an ideographic space counts as empty.
    // The last two are valid JSON but not objects, so they fail while the arguments are parsed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {nlohmann::json{{"questions", six}}.dump(), "the tool failed: questions allows at most 5 entries"},
        {nlohmann::json{{"questions", nlohmann::json::array()}}.dump(), "the tool failed: questions is empty"},
        {nlohmann::json{{"questions", {q("  ", "p"), q("q2", " ")}}}.dump(), "the tool failed: question id is empty"},
        {nlohmann::json{{"questions", {q("q1", "p"), q("q2", "\u3000")}}}.dump(), "the tool failed: question prompt is empty"},
        {"null", "failed to parse tool arguments: "},
        {"[]", "failed to parse tool arguments: "},
    };
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"language", "English"}})});
    for (const auto& [args, error] : cases) {
        SCOPED_TRACE(args);
        open({.tools = {ask}});
        const auto before = peer.requests_for(kMain).size();
        peer.script_for(kMain, {calls({{"ask_user", args}}), streamed_answer({"fixed"})});
        ASSERT_EQ(turn("go").error, "");
        const auto main = peer.requests_for(kMain);
        ASSERT_EQ(main.size(), before + 2) << "the model hears the refusal and answers again";
        std::string result;
        const auto last = body(main.back());
        // Each match overwrites the one before, so the last tool message remains, which answers
        // the call of this case.
        for (const auto& m : last["messages"]) {
            if (m["role"] == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        }
        // Compares the start alone, since a parse error goes on with details that are not fixed
        // here.
        EXPECT_EQ(result.rfind(error, 0), 0u) << result;
    }
    // Gives a question wrongly sent to the room time to arrive before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(seen(77).empty());
}

// A round that winds down the moment it is cancelled, while the cancel's own
// work (here a request cancel of a tool's background work) is still going:
// the room still hears 61, once, and before the round's 63.
TEST_F(FlowTurn, a_round_closed_during_its_cancel_still_tells_the_room_first) {
    chat_row(kChat, entity::ai_chat::kChatUser, 1, "titled");
    auto row = provide();
    row.max_token = 100000;
    // This test runs the whole chat and not just the flow, and the request names its provider by
    // id, so the row has to be stored.
    run(dao<AiProvideDao>()->insert(row));
    Transcript slow = streamed_answer({"half way ", "never"});
    // The first piece comes at once and the second 20 seconds later, so the round is in the middle
    // of its answer when the cancel arrives.
    slow.pieces[1].delay_ms = 20000;
    peer.script_for(kRouter, {router_says({{"task_kind", "multi_step"}, {"language", "English"}})});
    peer.script_for(kMain, {slow});
    auto chat = app.require<AgentChat>();
    auto sessions = this->sessions();
    // The cancel's own call, made on this thread, returns once the round has
    // closed; the round's closing makes one of its own, which must not wait.
    const auto canceller = std::this_thread::get_id();
    // On the cancelling thread this holds the cancel until the session is gone, for up to 5
    // seconds, which forces the round to close while its cancel is still at work. On any other
    // thread it returns at once, or the round's own call would wait for a closing that it is
    // itself holding up.
    app.require<ToolManager>()->add_request_cancel([canceller, sessions](const std::string& req_id) {
        if (std::this_thread::get_id() == canceller)
            eventually([&] { return !sessions->get(req_id); }, std::chrono::seconds(5));
    });
    auto request = std::make_shared<ReqChatContext>();
    request->message = "long";
    request->ai_chat_id = kChat;
    request->ai_provide_id = row.id;
    // Runs in the background, so this thread is free to watch the stream and then cancel it.
    boost::asio::co_spawn(runtime::io(), chat->chat_with_context("r1", request), boost::asio::detached);
    // Text has reached the room, so the round is running and the cancel cannot come before its
    // start.
    ASSERT_TRUE(eventually([&] { return !seen(66).empty(); })) << "the round never streamed";

    chat->cancel("r1");
    ASSERT_TRUE(eventually([&] { return !sessions->get("r1") && !seen(63).empty(); }));
    std::vector<int> ends;
    // Walks the raw lines because the order between two types matters, and seen gives one type at
    // a time. A doubled 61 would show here too.
    for (const auto& l : room->lines()) {
        if (!l.contains("msg")) continue;
        const int type = l["msg"]["type"];
        if (type == 61 || type == 63) ends.push_back(type);
    }
    EXPECT_EQ(ends, (std::vector<int>{61, 63}));
}

TEST(ToolAskUserAnswer, renders_one_line_per_question) {
    const auto questions = json::Value(nlohmann::json::parse(
        R"([{"id":"q1","prompt":"Which disk?","options":[{"id":"a","label":"sda"},{"id":"b","label":"sdb"},{"id":"c","label":"sdc"}],"allow_multiple":true},)"
        R"({"id":"q2","prompt":"Reboot?","options":[{"id":"y","label":"yes"}],"allow_multiple":false}])"));
    using Item = AgentQuestionAnswerItem;
    struct Case {
        std::vector<Item> answers;
        std::string expected;
    };
    const std::string head = "[用户回答] 以下是用户对 ask_user 提问的作答，按此继续：";
    // Lines follow the questions and labels the options, not the order of the answer: c, a, zz, a
    // gives sda and sdc, with the unknown id ignored and the repeat dropped. Free text is trimmed
    // and comes last. An answer to an unknown question is ignored, but each question needs one,
    // and "n" with blank text leaves nothing to show. Question ids are matched by case, so "Q1"
    // does not answer q1.
    const std::vector<Case> cases = {
        {{{"q2", {"y"}, std::nullopt}, {"q1", {"c", "a", "zz", "a"}, "  and fast  "}},
         head + "\nWhich disk?：sda、sdc、and fast\nReboot?：yes"},
        {{{"q1", {}, " sdd "}, {"q2", {"y", "y"}, "   "}, {"q9", {"x"}, std::nullopt}}, head + "\nWhich disk?：sdd\nReboot?：yes"},
        {{{"q1", {"a"}, std::nullopt}}, "error: question q2 has no answer"},
        {{{"q1", {"a"}, std::nullopt}, {"q2", {"n"}, " "}}, "error: question q2 answer is empty"},
        {{{"Q1", {"a"}, std::nullopt}, {"q2", {"y"}, std::nullopt}}, "error: question q1 has no answer"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = ToolAskUser::render_answer(questions, c.answers);
        } catch (const std::exception& e) {
            // The error is put into the same string as a result, so one comparison serves both and
            // an unexpected throw shows its message.
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
    // The questions must be a list; a single question object is refused even with no answers to
    // render.
    EXPECT_THROW(ToolAskUser::render_answer(json::Value(nlohmann::json{{"id", "q1"}}), {}), std::exception);
}

}  // namespace
}  // namespace velmora::test
