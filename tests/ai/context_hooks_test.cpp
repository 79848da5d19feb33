// Which tools each model call offers, and the working-context documents, from
// test implementations of the activation store and the session entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "ai/hook/context_hooks.hpp"
#include "support/async.hpp"

namespace velmora {
namespace context_hooks_test {

namespace ka = kiln_agent;
using Strings = std::vector<std::string>;

// Runs the hooks that act before a model call against in-memory stores and checks the patch they
// return, or that they leave the call alone. One hook picks the tools on offer, one adds documents
// about the session, and one prunes, folds and repairs the history. Each test fills the plain
// fields of a fake, runs the hook and reads the result; the async hooks go through
// test::run_async. The fakes in part answer only for "req-1" and "chat-1", so a hook that mixes up
// the two ids gets nothing back and the test fails.
class Activation final : public ToolActivationStore {
public:
    std::optional<ToolCatalog> catalog_value;
    Strings handle;
    std::set<std::string> chat_activated;
    std::shared_ptr<const ToolCatalog> catalog(const std::string& req_id) const override {
        if (req_id != "req-1" || !catalog_value) return nullptr;
        return std::make_shared<const ToolCatalog>(*catalog_value);
    }
    // Sorted, as the store gives them.
    Strings handle_names(const std::string& req_id) const override {
        if (req_id != "req-1") return {};
        Strings sorted = handle;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::set<std::string> activated(const std::string& chat_id) const override {
        return chat_id == "chat-1" ? chat_activated : std::set<std::string>{};
    }
};

TEST(ToolActiveHook, OffersActiveToolsAndCatalogsTheRest) {
    // "gone" is in the catalog but not among the handle names, so it must not appear in any list
    // of offered tools.
    const ToolCatalog catalog{{"shell_exec", "file_read", "gone"},
                              {{"mcp_a", "reads A"}, {"mcp_b", "writes B"}, {"mcp_c", "lists C"}}};
    const Strings all = {"shell_exec", "file_read", "mcp_a", "mcp_b", "mcp_c"};
    const std::string doc_head =
        "[可检索工具]\n以下工具当前不可直接调用；需要时先用 tool_search 按关键词检索，命中的工具从下一轮起可用：\n";
    struct Case {
        const char* what;
        bool enabled;
        std::optional<ToolCatalog> catalog;
        Strings handle;
        std::set<std::string> activated;
        std::optional<Strings> active;  // none: no patch
        std::optional<std::string> document;
    };
    // The first four rows each lack one thing a patch needs: the role, a catalog, deferred tools
    // or handle names. In the other rows the offered tools follow the catalog's order, not the
    // sorted order of the store, so shell_exec stays ahead of file_read. With mcp_b activated, the
    // document lists the two that remain, mcp_a and mcp_c; with all three activated there is no
    // document.
    const Case cases[] = {
        {"not the main role", false, catalog, all, {}, std::nullopt, std::nullopt},
        {"no catalog", true, std::nullopt, all, {}, std::nullopt, std::nullopt},
        {"no deferred tools", true, ToolCatalog{{"shell_exec"}, {}}, all, {}, std::nullopt, std::nullopt},
        {"no handle names", true, catalog, {}, {}, std::nullopt, std::nullopt},
        {"one activated", true, catalog, all, {"mcp_b"}, Strings{"shell_exec", "file_read", "mcp_b"},
         doc_head + "- mcp_a — reads A\n- mcp_c — lists C"},
        {"all activated", true, catalog, all, {"mcp_a", "mcp_b", "mcp_c"},
         Strings{"shell_exec", "file_read", "mcp_a", "mcp_b", "mcp_c"}, std::nullopt},
        // Activated but not in the handle: neither offered nor listed; not activated and
        // not in the handle: still listed.
        {"outside the handle", true, catalog, {"shell_exec", "mcp_c"}, {"mcp_a"}, Strings{"shell_exec"},
         doc_head + "- mcp_b — writes B\n- mcp_c — lists C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = std::make_shared<Activation>();
        store->catalog_value = c.catalog;
        store->handle = c.handle;
        store->chat_activated = c.activated;
        ToolActiveHook hook("req-1", "chat-1", store, c.enabled);
        auto patch = hook.patch();
        // This must stop the row on a mismatch, because the lines below read through the optional.
        ASSERT_EQ(patch.has_value(), c.active.has_value());
        if (!patch) continue;
        EXPECT_EQ(patch->active_tools, c.active);
        // The hook may set tools and documents only; a history or a temperature set here would
        // override what other parts of the call decide.
        EXPECT_FALSE(patch->history || patch->preamble || patch->temperature || patch->tool_choice);
        if (c.document) {
            ASSERT_EQ(patch->documents.size(), 1u);
            EXPECT_EQ(patch->documents[0].id, "deferred-tools");
            EXPECT_EQ(patch->documents[0].text, *c.document);
            EXPECT_TRUE(patch->documents[0].metadata.empty());
        } else {
            EXPECT_TRUE(patch->documents.empty());
        }
    }
    // Which events the hook wants depends on the event kind alone, so no store is needed to ask.
    EXPECT_TRUE(ToolActiveHook("r", "c", nullptr, true).observes(ka::HookEventKind::CompletionCall));
    EXPECT_FALSE(ToolActiveHook("r", "c", nullptr, true).observes(ka::HookEventKind::ToolCall));
}

// A session source whose answers are plain fields, so a test can change them between two calls of
// the same hook. Most methods ignore the request id they are given; materials are the exception,
// as they are looked up by chat.
class Session final : public SessionContextSource {
public:
    std::vector<std::pair<std::string, std::string>> docs;
    std::optional<std::string> todo;
    // When false, chat_id gives nothing, as for a request without a session entry, and the hook
    // has no key to look up materials with.
    bool has_entry = true;
    std::map<std::string, std::string> materials;
    Strings changed;
    std::vector<std::pair<std::string, std::string>> agents_docs(const std::string&) const override { return docs; }
    std::optional<std::string> todo_snapshot(const std::string&) const override { return todo; }
    std::optional<std::string> chat_id(const std::string&) const override {
        return has_entry ? std::optional<std::string>("chat-1") : std::nullopt;
    }
    // An unknown chat gives no text rather than an empty one, so no empty document is made for it.
    std::optional<std::string> render_materials(const std::string& chat) const override {
        auto it = materials.find(chat);
        return it == materials.end() ? std::nullopt : std::optional(it->second);
    }
    Strings changed_paths(const std::string&) const override { return changed; }
};

TEST(SessionContextHook, DocumentsInOrderAndContinueWhenNone) {
    auto source = std::make_shared<Session>();
    SessionContextHook hook("req-1", source);
    // Each call runs the hook again on the same source, so what the test has changed since the
    // last call shows up.
    auto verdict = [&] {
        // The lambda is called within the expression that runs it, so it and its captured
        // references live until the coroutine is done. The context, prompt and history are locals
        // of the coroutine and therefore stay alive across the co_await.
        return test::run_async([&]() -> boost::asio::awaitable<ka::CompletionCallAction> {
            ka::HookContext ctx(1, std::nullopt);
            const kiln_core::Message prompt = kiln_core::Message::user("go");
            const std::vector<kiln_core::Message> history;
            const ka::CompletionCallView view{prompt, history, 1};
            co_return co_await hook.on_completion_call(ctx, view);
        }());
    };
    // With nothing to say the hook answers Continue, not a patch with an empty list.
    EXPECT_EQ(verdict().kind, ka::CompletionCallAction::Kind::Continue);

    // Filling all sources gives five documents: one for each of the two AGENTS.md files, then the
    // task list, the materials and the change notice. The expected list fixes this order as well
    // as the texts.
    source->docs = {{"/repo/AGENTS.md", "use tabs"}, {"/repo/sub/AGENTS.md", "no tabs"}};
    source->todo = "- [x] read\n- [ ] fix";
    source->materials["chat-1"] = "[资料]\n1. notes.md";
    source->changed = {"/repo/a.c", "/repo/b.c"};
    auto v = verdict();
    // The kind is checked first, since the documents mean something only for a patch.
    ASSERT_EQ(v.kind, ka::CompletionCallAction::Kind::Patch);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : v.patch.documents) got.emplace_back(d.id, d.text);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"agents-md:/repo/AGENTS.md", "[项目规范 /repo/AGENTS.md]\nuse tabs"},
                       {"agents-md:/repo/sub/AGENTS.md", "[项目规范 /repo/sub/AGENTS.md]\nno tabs"},
                       {"todo-snapshot",
                        "[任务清单]\n这是你之前用 todo_write 记录的任务清单，仍然有效。按它继续推进，每完成一步用 todo_write "
                        "更新状态。条目语言遵循 [输出语言]：\n- [x] read\n- [ ] fix"},
                       {"materials", "[资料]\n1. notes.md"},
                       {"file-change-notice",
                        "[本轮改动]\n已修改 2 个文件：\n/repo/a.c\n/repo/b.c\n收尾前必须验证改动（构建/测试/lint 至少一项），"
                        "验证失败要么修复要么在答复里如实说明。"},
                   }));
    EXPECT_FALSE(v.patch.active_tools || v.patch.history);

    // Without a session entry there is no chat, so no materials.
    source->has_entry = false;
    // Five documents less the materials leave four; the others do not depend on the chat.
    EXPECT_EQ(hook.build_documents().size(), 4u);
}

// ---- context folding

using kiln_core::Message;

// The test, the Folding fake and its sessions share one script. The test sets what the fakes will
// do and afterwards reads how often the lock was taken, even though the session itself is gone by
// then.
struct FoldScript {
    std::uint64_t covered = 0;
    std::optional<std::vector<Message>> replacement;  // what the compactor gives
    bool drop_orphans = false;                         // what the repair does
    int locks = 0;
};

// Takes the place of the folding service. lock_fold_state hands out a session that holds the same
// script, fold_for_turn returns the scripted history, and sanitize_tool_history repairs only when
// the script says so.
class Folding final : public ContextFolding {
public:
    explicit Folding(std::shared_ptr<FoldScript> s) : s_(std::move(s)) {}
    class Session final : public FoldSession {
    public:
        explicit Session(std::shared_ptr<FoldScript> s) : s_(std::move(s)) {}
        std::uint64_t covered() const override { return s_->covered; }
        boost::asio::awaitable<std::optional<std::vector<Message>>> fold_for_turn(const std::string& req_id,
                                                                                  const std::vector<Message>&,
                                                                                  const Message&,
                                                                                  const CancellationToken&) override {
            EXPECT_EQ(req_id, "req-1");
            // Covered grows by two messages for one fold, yet the test expects the hook's counter
            // to grow by one: it counts folds, not messages.
            if (s_->replacement) s_->covered += 2;
            co_return s_->replacement;
        }

    private:
        std::shared_ptr<FoldScript> s_;
    };
    boost::asio::awaitable<std::unique_ptr<FoldSession>> lock_fold_state() override {
        // Counts each time the state is locked. The test expects exactly one per model call, also
        // for rows where nothing is folded.
        ++s_->locks;
        co_return std::make_unique<Session>(s_);
    }
    std::vector<Message> sanitize_tool_history(std::vector<Message> messages) const override {
        if (!s_->drop_orphans) return messages;
        // A stand-in repair: a user message holding only results of unknown
        // calls goes, and so does one left empty.
        std::vector<Message> out;
        for (auto& m : messages) {
            auto* u = std::get_if<kiln_core::UserMessage>(&m);
            // Empty messages are dropped first, so that the look at content[0] below has something
            // to read.
            if (u && u->content.empty()) continue;
            if (u && !u->content.empty() && std::get_if<kiln_core::ToolResult>(&u->content[0]) &&
                std::get<kiln_core::ToolResult>(u->content[0]).call.str() == "orphan") {
                continue;
            }
            // The vector was passed by value, so its messages can be moved out without touching
            // the caller's history.
            out.push_back(std::move(m));
        }
        return out;
    }

private:
    std::shared_ptr<FoldScript> s_;
};

// Builds an assistant message with a single tool call. The arguments are parsed from text, so two
// spellings of the same JSON can be compared; result() answers the call that has the same id.
Message call(std::string id, std::string tool, std::string args) {
    return kiln_core::AssistantMessage{std::nullopt,
                                       {kiln_core::ToolCall::make(kiln_core::ToolCallId::from(id),
                                                                  kiln_core::ToolFunction{tool, json::Value::parse(args)})}};
}
Message result(std::string id, std::string text) {
    return kiln_core::UserMessage{{kiln_core::ToolResult{kiln_core::ToolCallId::from(id), std::nullopt, "",
                                                         {kiln_core::ToolResultContent::text(std::move(text))}}}};
}
// Throws if the message is not from the user or does not start with a tool result, so the caller
// has to check that first, as the loop at the end does.
std::string result_text(const Message& m) {
    const auto& r = std::get<kiln_core::ToolResult>(std::get<kiln_core::UserMessage>(m).content.at(0));
    return std::get<kiln_core::Text>(r.content.at(0)).text;
}

TEST(ContextFoldHook, PrunesFoldsAndRepairsOrLeavesTheCallAlone) {
    const std::string superseded(kSupersededText);
    struct Case {
        const char* what;
        std::vector<Message> history;
        Message prompt;
        std::optional<std::vector<Message>> replacement;
        bool drop_orphans;
        std::optional<std::vector<std::string>> results;  // none: Continue; else the patched results, in order
        std::uint64_t folds;
    };
    // The three calls have equal arguments once white space and __internal_call_id are left out.
    // The third has no result here, because that one arrives as the prompt.
    const std::vector<Message> three = {Message::user("look"), call("1", "desktop_snapshot", R"({"a":1})"), result("1", "shot 1"),
                                        call("2", "desktop_snapshot", R"({"a":1,"__internal_call_id":"x"})"),
                                        result("2", "shot 2"), call("3", "desktop_snapshot", R"({ "a": 1 })")};
    // An empty list of results is not the same as none: it asks for a patched history without tool
    // results, as after a fold, while nullopt asks for Continue. In the snapshot row the two older
    // results are replaced, and the newest, being the prompt, does not show up in the patched
    // history.
    const Case cases[] = {
        {"short history, nothing to do",
         {Message::user("hi"), call("1", "file_read", "{}"), result("1", "x")}, Message::user("next"), std::nullopt, false,
         std::nullopt, 0},
        // The newest result arrives in the prompt itself; its copy leaves the history again.
        {"three snapshots with the same arguments", three, result("3", "shot 3"), std::nullopt, false,
         std::vector<std::string>{superseded, superseded}, 0},
        {"already replaced results are not counted again",
         {call("1", "desktop_snapshot", "{}"), result("1", superseded), call("2", "desktop_snapshot", "{}")},
         result("2", "shot"), std::nullopt, false, std::nullopt, 0},
        {"different arguments stay",
         {call("1", "desktop_snapshot", R"({"a":1})"), result("1", "s1"), call("2", "desktop_snapshot", R"({"a":2})")},
         result("2", "s2"), std::nullopt, false, std::nullopt, 0},
        {"a tool without the flag stays",
         {call("1", "file_read", "{}"), result("1", "r1"), call("2", "file_read", "{}")}, result("2", "r2"), std::nullopt,
         false, std::nullopt, 0},
        {"a fold replaces the history",
         {Message::user("old 1"), Message::user("old 2"), Message::user("recent")}, Message::user("now"),
         std::vector<Message>{Message::user("[summary]"), Message::user("recent")}, false, std::vector<std::string>{}, 1},
        {"the repair drops an orphan result", {Message::user("hi"), result("orphan", "x")}, Message::user("now"),
         std::nullopt, true, std::vector<std::string>{}, 0},
        // Without tool parts the repair is not asked, unless a user message is empty.
        {"plain messages go as they are",
         {Message::user("hi"), kiln_core::AssistantMessage{std::nullopt, {kiln_core::AssistantContent::text("hello")}}},
         Message::user("now"),
         std::nullopt, true, std::nullopt, 0},
        {"the repair drops an empty user message", {Message::user("hi"), Message(kiln_core::UserMessage{})},
         Message::user("now"), std::nullopt, true, std::vector<std::string>{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own script and counter, so the counts checked below start from zero.
        auto script = std::make_shared<FoldScript>();
        script->replacement = c.replacement;
        script->drop_orphans = c.drop_orphans;
        auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        // The last argument names the tools whose repeated results may be replaced. file_read is
        // not in it, so in its row both results stay although the arguments are the same.
        ContextFoldHook hook(std::make_shared<Folding>(script), "req-1", CancellationToken{}, counter, {"desktop_snapshot"});
        auto v = test::run_async([&]() -> boost::asio::awaitable<ka::CompletionCallAction> {
            ka::HookContext ctx(1, std::nullopt);
            const ka::CompletionCallView view{c.prompt, c.history, 2};
            co_return co_await hook.on_completion_call(ctx, view);
        }());
        EXPECT_EQ(script->locks, 1);
        EXPECT_EQ(counter->load(), c.folds);
        if (!c.results) {
            EXPECT_EQ(v.kind, ka::CompletionCallAction::Kind::Continue);
            continue;
        }
        ASSERT_EQ(v.kind, ka::CompletionCallAction::Kind::Patch);
        // The history is optional in a patch and is read through just below, so the row has to
        // stop here without it.
        ASSERT_TRUE(v.patch.history);
        EXPECT_FALSE(v.patch.active_tools || !v.patch.documents.empty());
        const auto& h = *v.patch.history;
        std::vector<std::string> results;
        for (const auto& m : h) {
            const auto* u = std::get_if<kiln_core::UserMessage>(&m);
            // at(0) throws on a user message without content, so an empty one that slipped past
            // the repair would fail the test here.
            if (u && std::get_if<kiln_core::ToolResult>(&u->content.at(0))) results.push_back(result_text(m));
        }
        EXPECT_EQ(results, *c.results);
        if (c.replacement) {
            // The scripted summary and the recent message, and nothing of the old history beside
            // them.
            EXPECT_EQ(h.size(), 2u);
        }
        if (c.drop_orphans) {
            // Both repair rows start with two messages and lose one, the orphan result or the
            // empty message.
            EXPECT_EQ(h.size(), 1u);
        }
    }
    // The key ignores the injected call id, member order and white space.
    EXPECT_EQ(tool_call_key("t", nlohmann::json::parse(R"({"b":1,"__internal_call_id":"x","a":[1, 2]})")), R"(t:{"a":[1,2],"b":1})");
}

}  // namespace
}  // namespace velmora
