// The registry of running requests and the per-chat folders: tokens, confirm
// mode with its watchers, tool-call bookkeeping, and folder names refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/session/chat_file_store.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/history_strip.hpp"
#include "ai/tools/tool_base.hpp"
#include "core/json/codec.hpp"
#include "core/token_util.hpp"
#include "base/db_fixture.hpp"
#include "core/error.hpp"
#include "support/async.hpp"

namespace velmora {
namespace chat_session_test {

using Manager = ChatSessionCacheManager;

// Builds an entry with a cancel token of its own. When a shared context is passed, the chat id and
// mode arguments are ignored and the context's own values apply, which is how two entries come to
// belong to one request. The provider id "main" is what the light provider check later falls back
// to.
std::shared_ptr<ChatSessionCacheEntry> entry(std::string chat_id, ConfirmMode mode = ConfirmMode::Manual,
                                             std::shared_ptr<const ReqChatContext> shared = nullptr,
                                             ToolList tools = {}) {
    if (!shared) {
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = std::move(chat_id);
        ctx->confirm_mode = mode;
        shared = ctx;
    }
    entity::ai_provide::Model row;
    row.id = "main";
    return std::make_shared<ChatSessionCacheEntry>("", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                                   std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt,
                                                   shared, std::move(tools), CancellationToken{});
}

// Returns a fixed text when nothing was thrown, so a missing error shows up as a readable mismatch
// instead of passing unnoticed.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(ChatSessionCache, CancelReachesEveryToolTokenAndTheRunTokenLeavingThemRegistered) {
    Manager m;
    auto e = entry("c1");
    m.insert("r1", e);
    m.insert_tool_cancel("r1", "run-a", "call-1");
    m.insert_tool_cancel("r1", "run-a", "call-2");
    m.insert_tool_cancel("r1", "run-b", "call-3");
    // A tool watching its token sees it cancelled no later than the run's token.
    bool tools_first = false;
    // This copy shares its state with the registered token, so it can be watched without another
    // look-up.
    auto call3 = *m.get_tool_cancel("r1", "run-b", "call-3");
    // The subscription is taken before the cancel so that the wait has something to wake it. The
    // coroutine uses the captures of the lambda, which is a temporary; it lives until run_async
    // returns, because both belong to the same full expression.
    test::run_async([&]() -> boost::asio::awaitable<void> {
        auto w = e->cancel_token.subscribe();
        m.cancel("r1");
        co_await w.wait();
        tools_first = call3.is_cancelled();
    }());
    EXPECT_TRUE(tools_first);
    // Cancelling a request marks its tool tokens but does not unregister them. Each call can still
    // be found afterwards and can still take itself out, as the removal below does without an
    // error.
    for (auto [run, call] : {std::pair{"run-a", "call-1"}, {"run-a", "call-2"}, {"run-b", "call-3"}}) {
        auto t = m.get_tool_cancel("r1", run, call);
        ASSERT_TRUE(t) << call;
        EXPECT_TRUE(t->is_cancelled()) << call;
    }
    EXPECT_TRUE(e->cancel_token.is_cancelled());
    m.remove_tool_cancel("r1", "run-a", "call-1");
    EXPECT_EQ(error_text([&] { m.cancel("nope"); }), "unknown req_id: nope");
}

TEST(ChatSessionCache, ToolCancelBookkeeping) {
    Manager m;
    m.insert("r1", entry("c1"));
    m.insert_tool_cancel("r1", "run", "call");
    // Holds the token that the second insert under the same ids replaces. Cancelling the
    // replacement must then leave this one untouched.
    auto first = *m.get_tool_cancel("r1", "run", "call");
    m.insert_tool_cancel("r1", "run", "call");
    auto second = *m.get_tool_cancel("r1", "run", "call");
    EXPECT_FALSE(first.is_cancelled()) << "a replaced token is not cancelled";
    second.cancel();
    EXPECT_FALSE(first.is_cancelled()) << "the replacement is a fresh token";

    // The error names the first level that is missing: the call when the run is known, the run
    // when the request is known, otherwise the request.
    EXPECT_EQ(error_text([&] { m.remove_tool_cancel("r1", "run", "other"); }), "unknown call_id: other");
    m.remove_tool_cancel("r1", "run", "call");
    // The run's last call took the run with it.
    EXPECT_EQ(error_text([&] { m.remove_tool_cancel("r1", "run", "call"); }), "unknown run_id: run");
    EXPECT_EQ(error_text([&] { m.remove_tool_cancel("r9", "run", "call"); }), "unknown req_id: r9");
    EXPECT_EQ(error_text([&] { m.insert_tool_cancel("r9", "run", "call"); }), "unknown req_id: r9");

    EXPECT_EQ(error_text([&] { m.cancel_tool("r1", "run", "call"); }),
              "unknown tool cancel: req_id=r1 run_id=run call_id=call");
    m.insert_tool_cancel("r1", "run", "c2");
    auto t = *m.get_tool_cancel("r1", "run", "c2");
    // Unlike the cancel of a whole request, cancelling one tool both marks its token and
    // unregisters it. The copy taken before is what shows that the token was cancelled.
    m.cancel_tool("r1", "run", "c2");
    EXPECT_TRUE(t.is_cancelled());
    EXPECT_FALSE(m.get_tool_cancel("r1", "run", "c2"));
}

TEST(ChatSessionCache, ConfirmModeSwitchReportsOnlyChangedRequestsAndWakesTheirWatchers) {
    Manager m;
    // A request that is not registered reads as mode 3 and has no watcher. It does not raise an
    // error as the tool calls do.
    EXPECT_EQ(m.confirm_mode("none"), 3);
    EXPECT_FALSE(m.watch_confirm_mode("none"));

    auto parent = entry("c1", ConfirmMode::Manual);
    m.insert("parent", parent);
    // The empty chat id has no effect, since the context comes from the parent. The entry
    // therefore counts as part of c1 and changes mode together with its parent.
    m.insert("nested", entry("", ConfirmMode::Manual, parent->context));  // shares the parent's request
    m.insert("already", entry("c1", ConfirmMode::Silent));
    m.insert("other-chat", entry("c2", ConfirmMode::Manual));

    // Both watchers are taken before the switch, so that a change is something they have yet to
    // see.
    auto watcher = *m.watch_confirm_mode("parent");
    auto quiet = *m.watch_confirm_mode("already");
    // Of the four requests, "already" is silent beforehand and "other-chat" belongs to c2, which
    // leaves two to report. They are sorted before the comparison so that the test does not depend
    // on their order.
    auto changed = m.set_confirm_mode("c1", ConfirmMode::Silent);
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"nested", "parent"}));
    EXPECT_EQ(m.confirm_mode("parent"), 2);
    EXPECT_EQ(m.confirm_mode("other-chat"), 0);
    // Setting the same mode again changes nothing and so reports nobody.
    EXPECT_TRUE(m.set_confirm_mode("c1", ConfirmMode::Silent).empty());

    EXPECT_TRUE(test::run_async(watcher.changed()));
    EXPECT_EQ(watcher.borrow(), ConfirmMode::Silent);
    // The entry that kept its mode woke nobody; its watcher sees only the close.
    m.remove("already");
    EXPECT_FALSE(test::run_async(quiet.changed()));
}

TEST(ChatSessionCache, LookUpsByChatFollowRegistrationRemovalAndNesting) {
    Manager m;
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    m.insert("round", entry("c1"));
    m.insert("sub", entry("c1"));
    m.insert("elsewhere", entry("c2"));
    // Nested once registered: still the chat's request, no round of it.
    m.get("sub")->set_parent_req_id("round");
    EXPECT_EQ(m.get_req_id_by_chat_id("c1"), "round");
    EXPECT_EQ(sorted(m.req_ids_by_chat_id("c1")), (std::vector<std::string>{"round", "sub"}));
    // The nested request has a context of its own here and is not reported, unlike the entry that
    // shares its parent's context in the test above.
    EXPECT_EQ(m.set_confirm_mode("c1", ConfirmMode::Auto), (std::vector<std::string>{"round"}));

    m.remove("round");
    // The nested request is still listed for the chat, but it does not move up to be the chat's
    // round when its parent is gone.
    EXPECT_EQ(m.get_req_id_by_chat_id("c1"), std::nullopt);
    EXPECT_EQ(m.req_ids_by_chat_id("c1"), (std::vector<std::string>{"sub"}));
    m.remove("sub");
    EXPECT_TRUE(m.req_ids_by_chat_id("c1").empty());
    m.remove("sub");  // twice: nothing left to drop

    // An id registered again under another chat belongs to that chat alone.
    m.insert("elsewhere", entry("c3"));
    EXPECT_TRUE(m.req_ids_by_chat_id("c2").empty());
    EXPECT_EQ(m.get_req_id_by_chat_id("c3"), "elsewhere");
    EXPECT_EQ(m.get_req_id_by_chat_id("none"), std::nullopt);
}

TEST(ChatSessionCache, CallBookkeepingAndCopiedLists) {
    Manager m;
    auto e = entry("c1");
    m.insert("r1", e);
    // Only the first mark of a call returns true, so a caller can tell a repeated completion from
    // the first.
    EXPECT_TRUE(m.mark_tool_done("r1", "call"));
    EXPECT_FALSE(m.mark_tool_done("r1", "call"));
    EXPECT_EQ(error_text([&] { m.mark_tool_done("r9", "call"); }), "unknown req_id: r9");

    // The first request for a call's item id creates one of 21 characters, and later ones return
    // the same. Removing it hands the id back and forgets it.
    auto item = m.ensure_tool_item_id("r1", "call");
    EXPECT_EQ(item.size(), 21u);
    EXPECT_EQ(m.ensure_tool_item_id("r1", "call"), item);
    EXPECT_EQ(m.remove_tool_item_id("r1", "call"), item);
    EXPECT_FALSE(m.get_tool_item_id("r1", "call"));
    EXPECT_EQ(error_text([&] { m.ensure_tool_item_id("r9", "call"); }), "unknown req_id: r9");

    m.add_changed_path("r1", "/a");
    m.add_changed_path("r1", "/b");
    // A path reported twice is kept once.
    m.add_changed_path("r1", "/a");
    EXPECT_EQ(m.changed_paths("r1"), (std::vector<std::string>{"/a", "/b"}));
    m.add_agents_doc("r1", "/p/AGENTS.md", "first");
    // The first text stored for a document path wins; a second one under the same path is ignored.
    m.add_agents_doc("r1", "/p/AGENTS.md", "second");
    EXPECT_EQ(m.agents_docs("r1"), (std::vector<std::pair<std::string, std::string>>{{"/p/AGENTS.md", "first"}}));

    // Reads of a request that is not running give empty values; writes vanish.
    m.set_summary("r9", "dropped");
    EXPECT_EQ(m.summary("r9"), "");
    EXPECT_TRUE(m.turns("r9").empty());
    EXPECT_FALSE(m.chat_id("r9"));

    // The same message is placed twice in the history below, to show that both copies are
    // filtered.
    const auto addon = kiln_core::Message::user("[injected]");
    {
        // The history is shared, so it is replaced under its own lock. The inner block releases
        // the lock before the entry is read again.
        std::lock_guard lock(e->messages->mu);
        e->messages->messages = {addon, kiln_core::Message::user("q"), addon, kiln_core::Message::user("a")};
    }
    // Nothing is filtered until the addon messages are registered. After that, messages equal to a
    // registered one are left out: four become two, the question and the answer.
    EXPECT_EQ(e->messages_without_addon().size(), 4u);
    m.set_addon_messages("r1", {addon});
    EXPECT_EQ(e->messages_without_addon(),
              (std::vector<kiln_core::Message>{kiln_core::Message::user("q"), kiln_core::Message::user("a")}));

    entity::ai_provide::Model light;
    light.id = "light";
    // Without an override the light provider is the entry's main one.
    EXPECT_EQ(e->light_provide().id, "main");
    e->set_light_override(light);
    EXPECT_EQ(e->light_provide().id, "light");
}

TEST(ChatSessionCache, ContextSizeOutlivesTheRequest) {
    Manager m;
    m.insert("r1", entry("c1"));
    m.record_context_tokens("r1", 1234);
    // A size of 0 does not overwrite the recorded one, so the reads below still give 1234.
    m.record_context_tokens("r1", 0);
    EXPECT_EQ(m.get("r1")->usage().context_tokens, 1234u);
    m.remove("r1");
    // The size is recorded by request id but read by chat id, and it stays after the request has
    // been removed. A chat that never recorded one reads as 0.
    EXPECT_EQ(m.context_tokens("c1"), 1234u);
    EXPECT_EQ(m.context_tokens("c2"), 0u);
    EXPECT_EQ(m.get_req_id_by_chat_id("c1"), std::nullopt);
}

// A tool of a catalogue id whose two run flags are set here.
class FlagTool final : public ToolBase {
public:
    FlagTool(std::int16_t id, bool dedup, bool supersede) : id_(id), dedup_(dedup), supersede_(supersede) {}
    std::int16_t tool_id() const override { return id_; }
    bool dedup_in_run() const override { return dedup_; }
    bool supersedes_in_run() const override { return supersede_; }
    // The tests read only the flags; an attempt to offer this tool to an agent would fail at once.
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef) const override { throw Error("not offered"); }

private:
    std::int16_t id_;
    bool dedup_, supersede_;
};

TEST(ChatSessionCache, RunToolFlagsFollowEachRequestsOwnTools) {
    using Names = std::set<std::string>;
    // The entry's sets hold tool names, so the expected ids go through the same conversion.
    auto names = [](std::initializer_list<std::int16_t> ids) {
        Names out;
        for (auto id : ids) out.emplace(AiToolId::as_str(id));
        return out;
    };
    auto with = [](ToolList tools) { return entry("c", ConfirmMode::Manual, nullptr, std::move(tools)); };
    // The null at the end checks that an empty slot in the list is skipped and not read.
    ToolList a{std::make_shared<FlagTool>(14, true, false), std::make_shared<FlagTool>(15, false, true), nullptr};
    auto first = with(a);
    EXPECT_EQ(first->dedup_tools(), names({14}));
    EXPECT_EQ(first->supersede_tools(), names({15}));
    // The same tools again, then other tools, then none.
    EXPECT_EQ(with(a)->supersede_tools(), names({15}));
    // Two tools are shared with the first list and one is new, so the sets must be worked out for
    // this list and not taken over from the first.
    ToolList b{std::make_shared<FlagTool>(16, true, true), a[0], a[1]};
    auto other = with(b);
    EXPECT_EQ(other->dedup_tools(), names({14, 16}));
    EXPECT_EQ(other->supersede_tools(), names({15, 16}));
    EXPECT_EQ(with({})->dedup_tools(), Names{});
    // Once the first tools are gone, new ones of other flags in a list of
    // the same length (perhaps where the old ones lay) are read for themselves.
    std::weak_ptr<ToolBase> old = a[0];
    first.reset();
    other.reset();
    a.clear();
    b.clear();
    ASSERT_TRUE(old.expired());
    // The same ids, the same length and a null in the same place, but with the two flags swapped.
    // Results left over from the first list would therefore show up as swapped sets.
    ToolList c{std::make_shared<FlagTool>(14, false, true), std::make_shared<FlagTool>(15, true, false), nullptr};
    auto fresh = with(c);
    EXPECT_EQ(fresh->dedup_tools(), names({15}));
    EXPECT_EQ(fresh->supersede_tools(), names({14}));
}

// Gives each test a fresh data folder through the environment variable that the store reads. The
// variable belongs to the whole process, so it is unset again and the folder deleted after each
// test.
class ChatFolders : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::fresh_dir();
        ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
        sessions = std::make_shared<Manager>();
        // The store shares the registry with the test, so requests inserted there can be resolved
        // to their chats.
        store = std::make_shared<ChatFileStore>(sessions);
    }
    // One test unsets the variable itself. Unsetting it once more does no harm.
    void TearDown() override {
        ::unsetenv("VELMORA_DATA_DIR");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::shared_ptr<Manager> sessions;
    std::shared_ptr<ChatFileStore> store;
};

TEST_F(ChatFolders, IdsThatAreNoSingleFolderNameAreRefusedBeforeTheDisk) {
    struct Case {
        std::string id;
        std::string error;
    };
    const std::string plain = "chat_id is not a single folder name";
    // The last id needs its explicit length, because a string built from the literal alone would
    // end at the zero byte and become "a".
    for (const auto& c : std::vector<Case>{{"", "chat_id is empty"},
                                           {" \t ", "chat_id is empty"},
                                           {".", plain},
                                           {"..", plain},
                                           {"a/b", plain},
                                           {"/abs", plain},
                                           {"a\\b", plain},
                                           {std::string("a\0b", 3), plain}}) {
        // All three ways in must refuse the id with the same text. The first throws directly, the
        // other two when they are run.
        EXPECT_EQ(error_text([&] { ChatFileStore::chat_dir(c.id); }), c.error) << c.id;
        EXPECT_EQ(test::error_of(store->ensure_dir(c.id, "images")), c.error) << c.id;
        EXPECT_EQ(test::error_of(store->remove_chat(c.id)), c.error) << c.id;
    }
    // Nothing outside the root was made or removed.
    EXPECT_FALSE(std::filesystem::exists(dir / "chat"));
    // Leading dots are allowed: only the whole names "." and ".." are refused.
    EXPECT_EQ(ChatFileStore::chat_dir("..x"), dir / "chat" / "..x");
}

TEST_F(ChatFolders, FoldersAreMadeOnceAndRemovedWhole) {
    // Missing parent folders are created along the way. Asking again for a folder that exists
    // returns the same path without an error.
    auto images = test::run_async(store->ensure_dir("c1", "images"));
    EXPECT_EQ(images, dir / "chat" / "c1" / "images");
    EXPECT_TRUE(std::filesystem::is_directory(images));
    EXPECT_EQ(test::run_async(store->ensure_dir("c1", "images")), images);
    // With a file inside, the removal below has to delete the contents too and not just an empty
    // folder.
    std::ofstream(images / "x.png") << "png";

    // A request id leads to a folder only while the request is registered, since the chat id comes
    // from the registry.
    EXPECT_EQ(test::error_of(store->ensure_dir_for_req("r1", "texts")), "chat not found for req_id r1");
    sessions->insert("r1", entry("c1"));
    EXPECT_EQ(test::run_async(store->ensure_dir_for_req("r1", "texts")), dir / "chat" / "c1" / "texts");

    test::run_async(store->remove_chat("c1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "chat" / "c1"));
    // Removing a chat that has no folder is not an error.
    test::run_async(store->remove_chat("never-made"));

    // A file where the chat folder should be fails with the path in context.
    std::filesystem::create_directories(dir / "chat");
    std::ofstream(dir / "chat" / "c2") << "not a folder";
    auto err = test::error_of(store->ensure_dir("c2", "images"));
    // Finding the text at position 0 makes this a check of the beginning only. What follows the
    // colon is left open.
    EXPECT_EQ(err.rfind("create " + (dir / "chat" / "c2" / "images").string() + ": ", 0), 0u) << err;

    ::unsetenv("VELMORA_DATA_DIR");
    // The same test used the root before, so this error shows that the variable is read on each
    // call and not remembered.
    EXPECT_EQ(error_text([] { ChatFileStore::root(); }), "VELMORA_DATA_DIR not set");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace chat_session_test {

kiln_core::Message user_parts(std::vector<kiln_core::UserContent> parts) { return kiln_core::UserMessage{std::move(parts)}; }

kiln_core::Image png() {
    kiln_core::Image img;
    // 4000 characters of image data, enough for an estimate that counted them as text to stand
    // out.
    img.data = kiln_core::DocumentSourceKind::base64(std::string(4000, 'A'));
    img.media_type = kiln_core::ImageMediaType::PNG;
    return img;
}

TEST(HistoryStrip, InjectedMessagesGoWholeAndOnlyExactMarkersCount) {
    using kiln_core::Message;
    using kiln_core::UserContent;
    const std::string header(kSummaryHeader);
    // A copy that differs in one byte, to show that the header is compared exactly and not by
    // resemblance.
    std::string changed_header = header;
    changed_header[1] = 'c';
    // The goal and summary markers count when a text part starts with them, while the trim note
    // has to be the entire text, so one more character keeps the message. A marker in any text
    // part of a user message removes the whole message, image included. The same text from the
    // assistant or the system stays.
    struct Case {
        const char* what;
        Message message;
        bool kept;
    } cases[] = {
        {"goal", Message::user(std::string(kGoalPrefix)), false},
        {"goal without its line break", Message::user("[Current Goal]"), true},
        {"summary with an image", user_parts({UserContent::text(header + "older"), png()}), false},
        {"summary header changed in one byte", Message::user(changed_header + "older"), true},
        {"trim note", Message::user(std::string(kTrimNote)), false},
        {"trim note and one more character", Message::user(std::string(kTrimNote) + "x"), true},
        {"marker in a later part", user_parts({UserContent::text("question"), UserContent::text(std::string(kGoalPrefix))}), false},
        {"assistant text", kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text(std::string(kGoalPrefix))}}, true},
        {"system text", Message::system(std::string(kGoalPrefix)), true},
    };
    for (const auto& c : cases) {
        // Each message is stripped on its own, so a size of 0 or 1 says directly whether it was
        // kept.
        EXPECT_EQ(strip_synthetic({c.message}).size(), c.kept ? 1u : 0u) << c.what;
    }
    auto stripped = strip_images({user_parts({png()}), user_parts({UserContent::text("look"), png()}), user_parts({}),
                                  kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text("a")}}});
    // Four messages go in. The second loses its image but keeps its text, and the one that had no
    // parts to begin with stays as it is.
    ASSERT_EQ(stripped.size(), 3u) << "only the message that held nothing but an image goes";
    EXPECT_EQ(stripped[0], user_parts({UserContent::text("look")}));
    EXPECT_EQ(stripped[1], user_parts({}));
}

TEST(MemoryEstimate, ImagesCountAFixedShareAndEveryMessageAtLeastOne) {
    using kiln_core::Message;
    using kiln_core::UserContent;
    const auto text = UserContent::text("describe these two pictures please");
    const auto text_alone = AiChatMemoryService::estimate_json_tokens(user_parts({text}));
    const auto part = token_util::estimate_text_tokens(json::to_text(text));
    // Each image adds 1600, two make 3200, however long its data is. With images present the text
    // part is estimated on its own; without them the JSON of the whole message is.
    EXPECT_EQ(AiChatMemoryService::estimate_messages_tokens({user_parts({text, png(), png()})}), part + 3200);
    EXPECT_EQ(AiChatMemoryService::estimate_messages_tokens({user_parts({text})}), text_alone);
    EXPECT_EQ(text_alone, token_util::estimate_text_tokens(json::to_text(Message(user_parts({text})))));
    EXPECT_EQ(AiChatMemoryService::estimate_messages_tokens({}), 0u);
    // A message whose text estimate is 0 still counts 1.
    EXPECT_EQ(AiChatMemoryService::estimate_json_tokens(Message::system("")),
              std::max<std::uint64_t>(1, token_util::estimate_text_tokens(json::to_text(Message::system("")))));
    EXPECT_GE(AiChatMemoryService::estimate_json_tokens(Message::system("")), 1u);
    EXPECT_EQ(AiChatMemoryService::flat_turns({}).size(), 0u);
    // Loose messages are gathered into a single turn with an empty item id. An empty list gives no
    // turn instead of an empty one.
    auto one = AiChatMemoryService::flat_turns({nlohmann::json{{"a", 1}}, nlohmann::json{{"b", 2}}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].item_id, "");
    EXPECT_EQ(one[0].messages.size(), 2u);
}

TEST(ChatRequest, FromPayloadTrimsTheLevelAndMapsUnknownModesToManual) {
    // A missing mode becomes Manual, and so do 7 and -1, which decode but name no mode. The level
    // loses its outer blanks, the wide space U+3000 included, and a blank or null level counts as
    // none. An empty message is accepted.
    struct Case {
        std::string body;
        ConfirmMode mode;
        std::optional<std::string> level;
    } cases[] = {
        {R"({"message":"","aiChatId":"c","aiProvideId":"p"})", ConfirmMode::Manual, std::nullopt},
        {R"({"message":"m","aiChatId":"c","aiProvideId":"p","confirmMode":2,"thinkingLevel":" high\u3000"})",
         ConfirmMode::Silent, "high"},
        {R"({"message":"m","aiChatId":"c","aiProvideId":"p","confirmMode":7,"thinkingLevel":"   "})", ConfirmMode::Manual,
         std::nullopt},
        {R"({"message":"m","aiChatId":"c","aiProvideId":"p","confirmMode":-1,"thinkingLevel":null})", ConfirmMode::Manual,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto ctx = ReqChatContext::from_payload(json::from_text<ReqChatContextPayload>(c.body));
        EXPECT_EQ(ctx.confirm_mode, c.mode) << c.body;
        EXPECT_EQ(ctx.thinking_level, c.level) << c.body;
        EXPECT_EQ(ctx.origin, 0);
    }
    // These fail while decoding, before any mapping of modes: a number too large for the field, a
    // fraction, a number given as text, and a body without the provider id. 128 is refused here,
    // whereas 7 above passes and is mapped.
    for (const char* bad : {R"({"message":"m","aiChatId":"c","aiProvideId":"p","confirmMode":128})",
                            R"({"message":"m","aiChatId":"c","aiProvideId":"p","confirmMode":1.5})",
                            R"({"message":"m","aiChatId":"c","aiProvideId":"p","confirmMode":"1"})",
                            R"({"message":"m","aiChatId":"c"})"}) {
        EXPECT_THROW(json::from_text<ReqChatContextPayload>(bad), json::DecodeError) << bad;
    }
}

}  // namespace
}  // namespace velmora
