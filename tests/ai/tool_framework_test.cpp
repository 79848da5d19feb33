// The tool framework: tool errors as the model reads them, the contract's
// catalogue rows, the registry and its path locks, the path guard, the output
// gating with its overflow files, the wrapper's executor and the collection
// of each agent's tools.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "ai/tools/tool_collect.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/race.hpp"
#include "core/token_util.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "tool_support.hpp"

namespace velmora::test {

// Arguments the tests steer the probe with. Each field is optional, so an empty object still
// decodes; a wrongly typed one, such as a string for texts, is a decode failure that comes back
// before the body runs.
struct ProbeArgs {
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> texts;
    std::optional<std::uint64_t> delay_ms;
};
VELMORA_JSON(ProbeArgs, (mode, texts, delay_ms))

}  // namespace velmora::test
// Expanded at global scope with the qualified name, which is why the namespace closes just above
// and reopens below.
VELMORA_JSON_IMPL(velmora::test::ProbeArgs);

namespace velmora::test {
namespace tool_framework_test {

// A tool body that publishes one item per text, or fails as `mode` says.
struct ProbeTool {
    static constexpr std::string_view kName = "probe";
    using Args = ProbeArgs;
    std::string description() const { return "probes"; }
    ka::Value parameters() const { return ka::Value::parse(R"({"type":"object"})"); }
    // Order matters here: wait, publish, then throw. Because the items are already in the context
    // when a failing mode throws, the tests can show that a failed call neither returns nor spills
    // what it had published.
    boost::asio::awaitable<std::string> call(Args a, ka::ToolContext& ctx) const {
        // The wait comes before publishing, so a second call can publish and finish while this one
        // is suspended; the concurrency test depends on that overlap.
        if (a.delay_ms) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(*a.delay_ms));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        const std::string mode = a.mode.value_or("");
        // Only "silent" leaves the context without items. Leaving out texts in another mode still
        // publishes a list, an empty one, which is a different failure for the wrapper.
        if (mode != "silent") {
            WrapItems items;
            // value_or returns a temporary vector; the range-for keeps it alive for the whole
            // loop. Each item is made without a title, and its id comes from wrap_item.
            for (auto& t : a.texts.value_or(std::vector<std::string>{})) items.push_back(WrapItem::wrap_item(std::nullopt, t));
            publish_items(ctx, std::move(items));
        }
        if (mode == "denied") throw AiToolError::denied("x");
        if (mode == "cancelled") throw AiToolError::cancelled("x");
        if (mode == "execution") throw AiToolError::execution("x");
        // Must never show up in a result: the wrapper answers with the gated items, so a test that
        // sees this text has found the replacement missing.
        co_return "the body's own text";
    }
};

// A registry tool of any id with the catalogue's defaults.
class StubTool final : public ToolBase {
public:
    explicit StubTool(std::int16_t id, bool supported = true) : id_(id), supported_(supported) {}
    std::int16_t tool_id() const override { return id_; }
    bool platform_supported() const override { return supported_; }
    void on_start(const std::string& req) const override { record("start:" + req); }
    void on_stop(const std::string& req) const override { record("stop:" + req); }
    // Ignores the done push and skips the output wrapper, so a stub serves for names, domains and
    // ordering but not for checking pushes or gating.
    ka::DynamicTool as_kiln_tool(DonePushRef done) const override {
        return ka::DynamicTool(std::string(wire_name()), "stub", ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text("stub"));
                               });
    }
    // Hands over the log and empties it in one step under the lock. The log is shared by all stubs
    // in the process, so call it once before a measured section to drop what earlier steps left.
    static std::vector<std::string> take_calls() {
        std::lock_guard lock(mu());
        return std::exchange(calls(), {});
    }

private:
    // The lock and the log are function-local statics: one pair for all stubs, built on first use.
    // That shared log is what lets a test check the order of hooks across different tools.
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& calls() {
        static std::vector<std::string> c;
        return c;
    }
    // Prefixes the entry with the wire name, so tool 6 started for req-a is logged as
    // "shell_exec:start:req-a".
    void record(std::string what) const {
        std::lock_guard lock(mu());
        calls().push_back(fmt::format("{}:{}", wire_name(), what));
    }
    std::int16_t id_;
    bool supported_;
};

// Records every finished call it is told about.
class RecordingPush final : public ToolCallDonePush {
public:
    struct Push {
        std::string req_id, call_id, result;
    };
    void push_tool_call_done_event(const AiRunContext& run, const std::string& call_id,
                                   std::string result) const override {
        std::lock_guard lock(mu_);
        pushes_.push_back({run.req_id, call_id, std::move(result)});
    }
    // Returns a copy taken under the lock, so a caller can index it without holding anything; each
    // call is a new snapshot.
    std::vector<Push> pushes() const {
        std::lock_guard lock(mu_);
        return pushes_;
    }

private:
    // Mutable because the push interface is const while recording has to change the list.
    mutable std::mutex mu_;
    mutable std::vector<Push> pushes_;
};

// A null run is not inserted, which gives a context that has no run at all rather than one holding
// a null.
ka::ToolContext context_with(RunContextRef run) {
    ka::ToolContext ctx;
    if (run) ctx.insert(std::move(run));
    return ctx;
}

// Reads just the first content part and gives "" when there is none. A first part that is not text
// makes std::get throw, which fails the test.
std::string text_of(const ka::ToolOutcome& o) {
    const auto& c = o.model_content();
    return c.empty() ? "" : std::get<kc::Text>(c[0]).text;
}

// Runs the call to its end on the caller's context, so afterwards the test can still read what the
// call left there, such as dispatch_result. The dumped arguments are a temporary that lives until
// run_async returns.
ka::ToolOutcome call(const ka::DynamicTool& tool, const njson& args, ka::ToolContext& ctx) {
    return run_async(tool.execute(args.dump(), ctx));
}

// Four characters count as one token in the estimate, so tokens(100) is 400 characters costing
// 100. The estimate rounds down: a three-character text costs 0.
std::string tokens(std::size_t n, char c = 'a') { return std::string(n * 4, c); }

// Binary mode keeps CR and LF as they were written, which the spill checks need. A missing file
// reads as "" instead of throwing, so comparing with non-empty text also proves the file is there.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- errors

TEST(ToolErrors, DisplayTextsAndWhatTheModelReads) {
    EXPECT_EQ(AiToolError::denied("x").display(), "tool denied: x");
    EXPECT_EQ(AiToolError::execution("x").display(), "x");
    EXPECT_EQ(AiToolError::cancelled("").display(), "tool cancelled: ");

    // Large budget, no push and no spill, so nothing but the error path shapes the results below.
    const auto tool = ToolBaseOutWrap::wrap(ProbeTool{}, 10000, nullptr, false);
    struct Case {
        std::string args;
        std::string feedback;
        std::string message;
        kc::ToolErrorKind kind;
    };
    // Denied keeps its prefix in both texts. Cancelled and execution read the same to the model,
    // "the tool failed: x", and differ only in the message kept on the error. The published "t"
    // appears in none of them.
    const std::vector<Case> cases = {
        {R"({"mode":"denied","texts":["t"]})", "tool denied: x", "tool denied: x", kc::ToolErrorKind::Other},
        {R"({"mode":"cancelled","texts":["t"]})", "the tool failed: x", "tool cancelled: x", kc::ToolErrorKind::Other},
        {R"({"mode":"execution","texts":["t"]})", "the tool failed: x", "x", kc::ToolErrorKind::Other},
    };
    for (const auto& c : cases) {
        // A new context for each case, so items published by one failing call cannot be found by
        // the next.
        ka::ToolContext ctx;
        auto out = run_async(tool.execute(c.args, ctx));
        ASSERT_TRUE(out.error) << c.args;
        EXPECT_EQ(text_of(out), c.feedback) << c.args;
        EXPECT_EQ(out.error->message(), c.message) << c.args;
        EXPECT_EQ(out.error->kind(), c.kind) << c.args;
    }
    // Arguments that do not decode keep the decoder's text for the model.
    ka::ToolContext ctx;
    // A string where a list is expected fails in decoding, before the body. The kind is then
    // InvalidArgs instead of Other, and the model reads the same text as the error's message.
    auto bad = run_async(tool.execute(R"({"texts":"not a list"})", ctx));
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->kind(), kc::ToolErrorKind::InvalidArgs);
    EXPECT_EQ(text_of(bad), bad.error->message());
    EXPECT_NE(text_of(bad).find("failed to parse tool arguments: "), std::string::npos);
}

// ---- the catalogue

TEST(ToolCatalogue, DomainsFlagsAndBudgetsOfEveryBuiltInTool) {
    ToolList all;
    // One stub per catalogue row, in row order. The stubs override none of the flags, domains or
    // budgets, so what is counted below comes from the table through ToolBase.
    for (const auto& row : tool_rows()) {
        EXPECT_FALSE(AiToolId::as_str(row.id).empty()) << row.id;
        all.push_back(std::make_shared<StubTool>(row.id));
    }
    ASSERT_EQ(all.size(), 67u);
    McpToolSource none;
    // Indexed by domain number. Of the 67 tools, domain 0 has 65: the two left out are 56, which
    // lives in domain 3 alone, and 28, in domain 2 alone. Adding a row or changing its domains
    // means updating these counts.
    const std::size_t per_domain[] = {65, 46, 47, 14};
    for (std::uint8_t d = 0; d < 4; ++d) {
        EXPECT_EQ(ToolBaseCollect::collect(all, none, d, nullptr).size(), per_domain[d]) << int(d);
    }
    std::vector<std::string> audit;
    for (const auto& t : ToolBaseCollect::collect(all, none, 3, nullptr)) audit.push_back(t.name());
    // The order counts as well as the set: collecting filters the list but keeps the order of the
    // rows.
    EXPECT_EQ(audit, (std::vector<std::string>{"file_read", "code_map", "code_search", "code_symbol",
                                               "select_all_skill", "pdf_read", "xlsx_read", "docx_read",
                                               "code_semantic", "shell_readonly", "derived_list", "output_read",
                                               "select_all_mcp", "select_all_log"}));
    // The flags are bools added to counters, so each sum is the number of tools with that flag.
    std::size_t deferred = 0, dedup = 0, read_only = 0, long_running = 0;
    std::vector<std::string> supersede, budget_3000;
    for (const auto& t : all) {
        deferred += t->deferred();
        dedup += t->dedup_in_run();
        read_only += t->read_only();
        long_running += t->long_running();
        if (t->supersedes_in_run()) supersede.emplace_back(t->wire_name());
        // Gathers every tool whose budget differs from the default of 10000, so a new exception of
        // whatever size breaks the expectation; the value 3000 itself is checked on row 49.
        if (t->max_result_tokens() != 10000) budget_3000.emplace_back(t->wire_name());
    }
    EXPECT_EQ(deferred, 23u);
    EXPECT_EQ(dedup, 8u);
    EXPECT_EQ(read_only, 7u);
    EXPECT_EQ(long_running, 16u);
    EXPECT_EQ(supersede, std::vector<std::string>{"desktop_snapshot"});
    EXPECT_EQ(budget_3000, std::vector<std::string>{"desktop_snapshot"});
    EXPECT_EQ(tool_row(49).max_result_tokens, 3000u);
    // Only the audit agent gets the read-only shell, only discovery the indicator draft.
    EXPECT_EQ(std::vector<std::uint8_t>(tool_row(56).domains.begin(), tool_row(56).domains.end()),
              std::vector<std::uint8_t>{3});
    EXPECT_EQ(std::vector<std::uint8_t>(tool_row(28).domains.begin(), tool_row(28).domains.end()),
              std::vector<std::uint8_t>{2});

    // A tool outside the table has the contract's defaults.
    StubTool plain(5);
    EXPECT_FALSE(plain.dedup_in_run() || plain.supersedes_in_run() || plain.long_running() || plain.read_only() ||
                 plain.deferred());
    EXPECT_TRUE(plain.platform_supported());
    // The default domains leave out 3, so a tool without a row is not offered to the audit agent
    // unless it says so itself.
    EXPECT_EQ(std::vector<std::uint8_t>(plain.domains().begin(), plain.domains().end()),
              (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(plain.max_result_tokens(), 10000u);
}

// ---- the registry

TEST(ToolManager, RegistersSupportedToolsAndBracketsRequests) {
    // The manager asks this predicate at on_stop whether the request was cancelled. Here req-c
    // counts as cancelled from the start and req-a never does.
    std::set<std::string> cancelled_reqs = {"req-c"};
    ToolManager manager([&](const std::string& req) { return cancelled_reqs.contains(req); });
    EXPECT_TRUE(manager.tools().empty());
    std::vector<std::string> cancels;
    manager.add_request_cancel([&](const std::string& req) { cancels.push_back("tasks:" + req); });
    // Has to exist before the registrations, since the line about the skipped tool is logged while
    // registering.
    LogCapture log;
    manager.register_tool(std::make_shared<StubTool>(6));
    manager.register_tool(std::make_shared<StubTool>(71, false));
    manager.register_tool(std::make_shared<StubTool>(16));
    EXPECT_EQ(log.count("[ai] 当前平台不支持该工具, 跳过注册 tool=output_read"), 1u);
    std::vector<std::string> names;
    for (const auto& t : manager.tools()) names.emplace_back(t->wire_name());
    // The unsupported tool 71 is missing and the other two keep the order they were registered in,
    // not the order of their names.
    EXPECT_EQ(names, (std::vector<std::string>{"shell_exec", "file_read"}));

    // Throws away entries other tests may have left in the shared log.
    StubTool::take_calls();
    manager.on_start("req-a");
    manager.on_stop("req-a");
    // Stop runs in the same order as start, not reversed, and each hook reaches all tools before
    // the next one begins.
    EXPECT_EQ(StubTool::take_calls(), (std::vector<std::string>{"shell_exec:start:req-a", "file_read:start:req-a",
                                                                "shell_exec:stop:req-a", "file_read:stop:req-a"}));
    EXPECT_TRUE(cancels.empty());
    // No on_start came for req-c, yet the tools still get their stop. Because the predicate
    // reports it cancelled, the added cancel callback runs as well, once; for req-a it did not
    // run.
    manager.on_stop("req-c");
    EXPECT_EQ(StubTool::take_calls(), (std::vector<std::string>{"shell_exec:stop:req-c", "file_read:stop:req-c"}));
    EXPECT_EQ(cancels, std::vector<std::string>{"tasks:req-c"});
}

TEST(ToolManager, PathKeysAndPathLocks) {
    // Keys go by spelling. Backslashes become slashes, but ".." and doubled slashes are kept, so
    // two spellings of one file give two keys and do not wait for each other.
    EXPECT_EQ(ToolManager::local_path_key("C:\\a\\b.txt"), "C:/a/b.txt");
    EXPECT_EQ(ToolManager::local_path_key("/tmp/a/../b"), "/tmp/a/../b");
    EXPECT_NE(ToolManager::local_path_key("/tmp/x"), ToolManager::local_path_key("/tmp//x"));
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, so the key is valid
    // text even for a file name that is not.
    EXPECT_EQ(ToolManager::local_path_key(fs::path(std::string("/tmp/\xff.txt"))), "/tmp/\xEF\xBF\xBD.txt");

    ToolManager manager;
    using namespace velmora::race_ops;
    // The second holder of a key gets in only after the first lets go; another key never waits.
    std::vector<std::string> order;
    // The strings are taken by value so that they live in the coroutine's frame across its
    // suspensions. The lambda is a named variable because the coroutine reaches its captures
    // through the lambda object, which must outlive it.
    auto holder = [&](std::string key, std::string who, int hold_ms) -> boost::asio::awaitable<void> {
        auto guard = co_await manager.lock_path(key);
        order.push_back(who + "+");
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(hold_ms));
        co_await t.async_wait(boost::asio::use_awaitable);
        // Recorded while the guard is still held; the guard goes when the coroutine ends. So
        // "first-" is bound to come before "second+".
        order.push_back(who + "-");
    };
    // The unnamed lambda is a temporary of this full expression and stays alive until run_async
    // returns, which keeps its captures valid while the coroutine runs.
    run_async([&]() -> boost::asio::awaitable<void> {
        co_await (holder("/f/a", "first", 60) && holder("/f/a", "second", 0) && holder("/f/b", "other", 0));
    }());
    // First holds /f/a for 60 ms. Second asks for the same key and is parked, while other takes
    // /f/b and finishes with its zero wait. Only when first lets go does second enter.
    EXPECT_EQ(order, (std::vector<std::string>{"first+", "other+", "other-", "first-", "second+", "second-"}));
    // A key is kept only while held: keys used once do not pile up.
    EXPECT_EQ(manager.path_lock_count(), 0u);
    // Keeping the guards in a vector holds ten different keys at once, so the count is 10;
    // clearing it releases them all.
    std::vector<KeyedLocks::Guard> held;
    for (int i = 0; i < 10; ++i) held.push_back(run_async(manager.lock_path("/many/" + std::to_string(i))));
    EXPECT_EQ(manager.path_lock_count(), 10u);
    held.clear();
    // Each returned guard is an unnamed temporary, dropped at the end of its statement. That is
    // why reusing a key after ten rounds does not block, and why the count ends at 0.
    for (int i = 0; i < 50; ++i) run_async(manager.lock_path("/many/" + std::to_string(i % 10)));
    EXPECT_EQ(manager.path_lock_count(), 0u);
}

// ---- the path guard

TEST(PathGuard, RefusesGitFoldersAndTheDataDirectory) {
    ScratchDir tmp;
    const fs::path repo = tmp.path / "repo";
    const fs::path data = tmp.path / "data";
    fs::create_directories(repo / ".git" / "hooks");
    fs::create_directories(data / "chat");
    fs::create_directories(tmp.path / "data2");
    // Two links with harmless names that lead into the protected folders. They show that the guard
    // judges where a path ends up, not how it is written.
    fs::create_symlink(repo / ".git", tmp.path / "into-git");
    fs::create_symlink(data, tmp.path / "into-data");
    // Set after the folders exist and before the first check, since this variable is how the guard
    // learns which data directory to protect.
    EnvVar env("VELMORA_DATA_DIR", data.string());

    const std::string git = "path is inside a .git directory";
    const std::string app = "path is inside the application data directory";
    struct Case {
        fs::path path;
        std::string reason;  // empty: allowed
    };
    // The name has to match as a whole component and in exact case, so .gitignore, .github and
    // .GIT pass. A sibling such as data2 passes although its name starts with "data". For
    // data/.git/x both rules apply and the .git reason is the one given. A leading ~ is an
    // ordinary name, yet a .git after it is still refused.
    const std::vector<Case> cases = {
        {repo / ".git/config", git},
        {repo / ".git", git},
        {repo / "sub/../.git/hooks/x", git},
        {repo / ".gitignore", ""},
        {repo / ".github/workflows/a.yml", ""},
        {repo / ".GIT/x", ""},
        {tmp.path / "into-git/config", git},
        {tmp.path / "into-data/chat/x.txt", app},
        {data, app},
        {data / "master.key", app},
        {data / ".git/x", git},
        {tmp.path / "data2/x", ""},
        {repo / "new/dir/file.txt", ""},
        {"~/x", ""},
        {"~/.git/x", git},
    };
    for (const auto& c : cases) {
        try {
            PathGuard::ensure_writable(c.path);
            // Reached only when nothing was thrown, so a case that names a reason fails here if
            // the guard let it through.
            EXPECT_EQ(c.reason, "") << c.path;
        } catch (const AiToolError& e) {
            EXPECT_EQ(e.kind(), AiToolError::Kind::Execution);
            // The message quotes the path as the caller wrote it, not the resolved one; for a path
            // through into-git the model sees the link's name.
            EXPECT_EQ(e.display(), fmt::format("refusing to write inside protected path: {} ({})", c.path.string(),
                                               c.reason))
                << c.path;
        }
    }
    // Missing names come back after the canonical existing ancestor.
    EXPECT_EQ(PathGuard::resolve(tmp.path / "into-data/new/f.txt"), fs::canonical(data) / "new/f.txt");
    // The tilde is not expanded to a home folder.
    EXPECT_EQ(PathGuard::resolve("~/notes.txt"), fs::path("~/notes.txt"));
    // In a relative path with no existing ancestor, leading ".." parts have nothing to climb from
    // and are dropped, as is ".".
    EXPECT_EQ(PathGuard::resolve("../../a/./b"), fs::path("a/b"));
    // Unset and empty both mean that no data directory is protected, so the master.key path
    // refused above now passes.
    EnvVar unset("VELMORA_DATA_DIR", std::nullopt);
    EXPECT_NO_THROW(PathGuard::ensure_writable(data / "master.key"));
    EnvVar empty("VELMORA_DATA_DIR", "");
    EXPECT_NO_THROW(PathGuard::ensure_writable(data / "master.key"));
}

// ---- gating

std::string gate_error(WrapItems items, std::uint64_t budget, std::optional<fs::path> dir, bool spill) {
    // Turns the outcome into a string: the error's message, or "" when gating succeeded. On the
    // way it checks that the model is fed the same text as the message and that the kind is Other.
    try {
        ToolBaseOutWrap::gate_items(std::move(items), budget, std::move(dir), spill);
    } catch (const kc::ToolExecutionError& e) {
        EXPECT_EQ(e.kind(), kc::ToolErrorKind::Other);
        EXPECT_EQ(std::get<kc::Text>(e.model_feedback().parts.at(0)).text, e.message());
        return e.message();
    }
    return "";
}

TEST(GateItems, SharesTheBudgetInItemOrder) {
    ScratchDir tmp;
    const std::string hint = std::string(ToolBaseOutWrap::kReadBackHint);
    // The worked example: titles cost 2, A gets 3332, B 4399 and C the 4399 left.
    struct Case {
        std::size_t a, c;
        std::uint64_t b_share, c_share;  // A's share is always 3332
    };
    // Each item may use the tokens left divided by the items left. The titles cost 2, so A may use
    // 9998 / 3 = 3332. With A at 1200, 8798 remain and B gets 8798 / 2 = 4399, leaving 4399 for C.
    // With A at 3332 or clamped to it, 6666 remain and both get 3333. The last two rows probe the
    // edge: 4399 fits, 4400 is clamped.
    const Case cases[] = {{1200, 4000, 4399, 4399}, {3332, 4000, 3333, 3333}, {3333, 4000, 3333, 3333},
                          {1200, 4399, 4399, 4399}, {1200, 4400, 4399, 4399}};
    for (const Case& k : cases) {
        WrapItems items = {{"A1", "Title1", tokens(k.a, 'a')}, {"B1", std::nullopt, tokens(9000, 'b')},
                           {"C1", "Titl5", tokens(k.c, 'c')}};
        const std::string out = ToolBaseOutWrap::gate_items(items, 10000, tmp.path, true);
        // Builds the expected text of one item. A cost equal to the share is not clamped. The id
        // is shown only for a clamped item, because only then is there a file to read back.
        auto render = [&](const WrapItem& it, std::size_t cost, std::uint64_t share) {
            return cost > share ? ToolBaseOutWrap::render_item(it.title, token_util::clamp_text_tokens(it.text, share),
                                                               it.id) +
                                      "\n" + hint
                                : ToolBaseOutWrap::render_item(it.title, it.text, std::nullopt);
        };
        EXPECT_EQ(out, render(items[0], k.a, 3332) + "\n" + render(items[1], 9000, k.b_share) + "\n" +
                           render(items[2], k.c, k.c_share))
            << k.a << "/" << k.c;
        // C1.txt may exist only when C was clamped. It is removed after each case so that a
        // leftover cannot satisfy the next one; removing a missing file is not an error.
        EXPECT_EQ(fs::exists(tmp.path / "C1.txt"), k.c > k.c_share) << k.a << "/" << k.c;
        fs::remove(tmp.path / "C1.txt");
    }
    // The spilled file has the full 9000 tokens, not the clamped text the model saw.
    EXPECT_EQ(read_file(tmp.path / "B1.txt"), tokens(9000, 'b'));
    // Order decides: 5000, 5000, 100 against 9000 clamps both to 3000; 100, 5000, 5000 to 4450.
    const std::string narrow = std::string(ToolBaseOutWrap::kNarrowHint);
    // Expected form with spilling off: clamped text and the hint to narrow the request, with no id
    // since there is nothing to read back.
    auto clamped = [&](std::size_t n, char ch, std::uint64_t share) {
        return token_util::clamp_text_tokens(tokens(n, ch), share) + "\n" + narrow;
    };
    // 9000 / 3 = 3000 for the first, then 6000 / 2 = 3000 for the second. The last item uses 100
    // of its 3000, and the rest is not handed back to the earlier ones.
    EXPECT_EQ(ToolBaseOutWrap::gate_items({{"x", {}, tokens(5000, 'a')}, {"y", {}, tokens(5000, 'b')},
                                           {"z", {}, tokens(100, 'c')}},
                                          9000, std::nullopt, false),
              clamped(5000, 'a', 3000) + "\n" + clamped(5000, 'b', 3000) + "\n" + tokens(100, 'c'));
    // The same sizes with the short item first: it uses 100 of its 3000, so 8900 / 2 = 4450 goes
    // to each long one.
    EXPECT_EQ(ToolBaseOutWrap::gate_items({{"x", {}, tokens(100, 'c')}, {"y", {}, tokens(5000, 'a')},
                                           {"z", {}, tokens(5000, 'b')}},
                                          9000, std::nullopt, false),
              tokens(100, 'c') + "\n" + clamped(5000, 'a', 4450) + "\n" + clamped(5000, 'b', 4450));
    // Titles costing the whole budget leave a share of 0: short texts stay, others become the marker.
    EXPECT_EQ(ToolBaseOutWrap::gate_items({{"x", tokens(10), "abc"}, {"y", {}, tokens(3)}}, 10, std::nullopt, false),
              tokens(10) + "\nabc\n" + token_util::clamp_text_tokens(tokens(3), 0) + "\n" + narrow);
    EXPECT_EQ(token_util::clamp_text_tokens(tokens(3), 0), "\n… 3 of 3 tokens omitted …\n");
}

TEST(GateItems, FailuresTitlesAndOverflowFiles) {
    ScratchDir tmp;
    EXPECT_EQ(gate_error({}, 10000, tmp.path, true), "wrap items is empty");
    // One empty id fails the whole call, including the valid item before it.
    EXPECT_EQ(gate_error({{"a", {}, "x"}, {"", {}, "y"}}, 10000, tmp.path, true), "wrap item id is empty");
    // This title is over the budget too, so the result shows that ids are checked before title
    // costs.
    EXPECT_EQ(gate_error({{"", tokens(20000), "y"}}, 10000, tmp.path, true), "wrap item id is empty");
    // One token above the budget is enough to fail; titles are never shortened. The test before
    // this one shows that titles equal to the budget are accepted.
    EXPECT_EQ(gate_error({{"a", tokens(10001), "y"}}, 10000, tmp.path, true), "wrap item titles exceed 10000 tokens");
    // The folder is asked for only once an item is clamped with spilling on: 20 tokens against a
    // budget of 10.
    EXPECT_EQ(gate_error({{"a", {}, tokens(20)}}, 10, std::nullopt, true), "wrap spill dir is missing");
    // A white-space id is an id; with every item fitting no folder is needed.
    EXPECT_EQ(ToolBaseOutWrap::gate_items({{" ", {}, "fits"}}, 10, std::nullopt, true), "fits");

    // An escape-only title is dropped; escapes and CR go before estimating, showing and spilling.
    const fs::path dir = tmp.path / "chat/c1/outputs";
    const std::string out = ToolBaseOutWrap::gate_items(
        {{"t1", "\x1b[31m", "one\r\ntwo\x1b[0m"}, {"t2", "Big\r", tokens(40) + "\r\n"}}, 20, dir, true);
    // The share is 20 / 2 = 10. The first item costs 1 and stays whole, so 19 are left for the
    // second, whose 40 tokens are clamped. Had the escape-only title been kept, an extra line
    // would come before "one".
    EXPECT_EQ(out.substr(0, 8), "one\ntwo\n");
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "t1.txt"));
    // The file starts with the cleaned title on its own line, then the full cleaned text, so
    // reading it back gives what the item would have shown unclamped.
    EXPECT_EQ(read_file(dir / "t2.txt"), "Big\n" + tokens(40) + "\n");
    EXPECT_NE(out.find("\n[truncated id=t2]\n"), std::string::npos);
    // A later item with the same id replaces the file; spill off never writes.
    ToolBaseOutWrap::gate_items({{"t2", {}, tokens(50, 'z')}}, 20, dir, true);
    EXPECT_EQ(read_file(dir / "t2.txt"), tokens(50, 'z'));
    const fs::path untouched = tmp.path / "never";
    const std::string off = ToolBaseOutWrap::gate_items({{"t3", {}, tokens(50)}}, 20, untouched, false);
    EXPECT_FALSE(fs::exists(untouched));
    EXPECT_EQ(off.find("[truncated"), std::string::npos);
    // A folder that cannot be made fails with the system's own text.
    std::ofstream(tmp.path / "file") << "x";
    // The parent is a regular file, so no folder can be created beneath it and the text is the
    // system's for ENOTDIR.
    EXPECT_EQ(gate_error({{"t4", {}, tokens(50)}}, 20, tmp.path / "file/sub", true), "Not a directory");
}

// ---- the wrapper

TEST(OutputWrapper, GatesPublishedItemsAndPushesOnceOnSuccess) {
    ScratchDir tmp;
    // The overflow folder is derived from this directory and the run's chat id, giving
    // chat/chat-1/outputs beneath it.
    EnvVar env("VELMORA_DATA_DIR", tmp.path.string());
    auto push = std::make_shared<RecordingPush>();
    const auto tool = ToolBaseOutWrap::wrap(ProbeTool{}, 20, push, true);
    EXPECT_EQ(tool.name(), "probe");
    auto ctx = context_with(run_context("req-1", "chat-1"));

    // The call id travels in the arguments beside the tool's own fields. This call succeeds in its
    // body but publishes nothing, which the wrapper turns into an error rather than passing on the
    // body's text.
    auto silent = call(tool, {{"mode", "silent"}, {"__internal_call_id", "c0"}}, ctx);
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(silent.error->message(), "wrap requires Vec<WrapItem>");
    EXPECT_EQ(text_of(silent), "wrap requires Vec<WrapItem>");
    auto failing = call(tool, {{"mode", "execution"}, {"texts", njson::array({tokens(100)})}, {"__internal_call_id", "c1"}}, ctx);
    ASSERT_TRUE(failing.error);
    // The failed body had published 100 tokens against a budget of 20. No folder means that gating
    // and spilling happen after a successful body only, and likewise no push is sent for either
    // error.
    EXPECT_FALSE(fs::exists(tmp.path / "chat"));
    EXPECT_TRUE(push->pushes().empty());

    auto ok = call(tool, {{"texts", njson::array({"short", tokens(100)})}, {"__internal_call_id", "c2"}}, ctx);
    ASSERT_FALSE(ok.error);
    const std::string text = text_of(ok);
    // "short" costs 1 of its share of 10, leaving 19 for the 100-token text, which is clamped and
    // spilled.
    EXPECT_EQ(text.substr(0, 6), "short\n");
    ASSERT_EQ(push->pushes().size(), 1u);
    EXPECT_EQ(push->pushes()[0].req_id, "req-1");
    EXPECT_EQ(push->pushes()[0].call_id, "c2");
    // The push carries the gated text, the same string the model gets, not the raw items.
    EXPECT_EQ(push->pushes()[0].result, text);
    // The ids are made while wrapping, so the test reads them back from the context to find the
    // name of the spilled file.
    const WrapItems* items = ctx.dispatch_result.get<WrapItems>();
    ASSERT_TRUE(items && items->size() == 2);
    EXPECT_EQ(read_file(tmp.path / "chat/chat-1/outputs" / ((*items)[1].id + ".txt")), tokens(100));

    // A number or no call id, no run, or no push service: the text comes back, nothing is pushed.
    EXPECT_FALSE(call(tool, {{"texts", njson::array({"a"})}, {"__internal_call_id", 7}}, ctx).error);
    EXPECT_FALSE(call(tool, {{"texts", njson::array({"a"})}}, ctx).error);
    // A context without a run: with a valid call id and a push service the call still succeeds,
    // but there is no request to report it for.
    ka::ToolContext bare;
    EXPECT_FALSE(call(tool, {{"texts", njson::array({"a"})}, {"__internal_call_id", "c3"}}, bare).error);
    const auto quiet = ToolBaseOutWrap::wrap(ProbeTool{}, 20, nullptr, true);
    EXPECT_FALSE(call(quiet, {{"texts", njson::array({"a"})}, {"__internal_call_id", "c4"}}, ctx).error);
    // Still the one push from c2; none of the calls in between added another.
    EXPECT_EQ(push->pushes().size(), 1u);
    // The body's own text gives way entirely to the gated items.
    EXPECT_EQ(text_of(call(quiet, {{"texts", njson::array({"a", "b"})}}, ctx)), "a\nb");

    // Spill off never asks for the folder even with a run; a long-running tool
    // without a chat has no folder and fails only when it clamps.
    const auto plain = ToolBaseOutWrap::wrap(ProbeTool{}, 20, nullptr, false);
    auto no_chat = context_with(run_context("req-2", std::nullopt));
    EXPECT_FALSE(call(plain, {{"texts", njson::array({tokens(100)})}}, no_chat).error);
    // The same 100 tokens that passed with spilling off fail here, because this wrapper must save
    // what it clamps and has no chat to save it under.
    EXPECT_EQ(call(tool, {{"texts", njson::array({tokens(100)})}}, no_chat).error->message(), "wrap spill dir is missing");
    EXPECT_FALSE(call(tool, {{"texts", njson::array({"fits"})}}, no_chat).error);
}

TEST(OutputWrapper, ConcurrentCallsSeeOnlyTheirOwnItems) {
    const auto tool = ToolBaseOutWrap::wrap(ProbeTool{}, 10000, nullptr, false);
    using namespace velmora::race_ops;
    std::string first, second;
    run_async([&]() -> boost::asio::awaitable<void> {
        // Text and delay are copied into the coroutine's frame, while the result goes through a
        // reference to a string outside that outlives both calls. Each call makes its own context,
        // as two separate requests would.
        auto one = [&](std::string text, int delay, std::string& out) -> boost::asio::awaitable<void> {
            ka::ToolContext ctx;
            njson args = {{"texts", njson::array({text})}, {"delay_ms", delay}};
            auto o = co_await tool.execute(args.dump(), ctx);
            out = text_of(o);
        };
        co_await (one("slow", 40, first) && one("fast", 0, second));
    }());
    // The slow call publishes after the fast one has finished. Items kept anywhere shared between
    // calls would mix the two texts or lose one.
    EXPECT_EQ(first, "slow");
    EXPECT_EQ(second, "fast");
}

// ---- collection

// MCP servers as the pool lists them.
class FakeMcp final : public McpToolSource {
public:
    explicit FakeMcp(std::vector<std::string> names) : names_(std::move(names)) {}
    // Builds new tools at each call. Each handler copies its name, so the tools do not depend on
    // this object staying alive, and its own text is "ignored" so that a result of "from ..."
    // proves the output wrapper was applied.
    std::vector<ka::DynamicTool> collect_kiln_tools() const override {
        std::vector<ka::DynamicTool> out;
        for (const auto& n : names_) {
            out.emplace_back(n, "mcp " + n, ka::Value::parse("{}"),
                             [n](ka::Value, ka::ToolContext& ctx) -> boost::asio::awaitable<ka::ToolOutcome> {
                                 publish_items(ctx, {WrapItem::wrap_item(std::nullopt, "from " + n)});
                                 co_return ka::ToolOutcome::success(kc::ToolOutput::text("ignored"));
                             });
        }
        return out;
    }

private:
    std::vector<std::string> names_;
};

TEST(ToolCollect, MainAgentAddsMcpToolsAfterBuiltInsAndDropsClashes) {
    // Chosen for the edges: 18 and 71 are in domain 0, 56 is in domain 3 alone, and 71 is listed
    // twice to show that built-ins are not deduplicated.
    ToolList tools = {std::make_shared<StubTool>(18), std::make_shared<StubTool>(56), std::make_shared<StubTool>(71),
                      std::make_shared<StubTool>(71)};
    FakeMcp pool({"mcp_a", "web_fetch", "Web_Fetch", "shell_readonly", "mcp_b"});
    auto push = std::make_shared<RecordingPush>();
    LogCapture log;
    auto names = [](const std::vector<ka::DynamicTool>& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.name());
        return out;
    };
    const auto main = ToolBaseCollect::collect(tools, pool, 0, push);
    // The MCP web_fetch is dropped for the built-in of that name. Web_Fetch stays because names
    // are compared with case, and shell_readonly stays because the built-in with that name is not
    // in domain 0 and so does not clash.
    EXPECT_EQ(names(main), (std::vector<std::string>{"web_fetch", "output_read", "output_read", "mcp_a", "Web_Fetch",
                                                     "shell_readonly", "mcp_b"}));
    EXPECT_EQ(log.count("[mcp] MCP tool name conflicts with builtin, drop MCP tool: web_fetch"), 1u);
    // Domains 3 and 1 get no MCP tools, whatever the pool lists.
    EXPECT_EQ(names(ToolBaseCollect::collect(tools, pool, 3, push)),
              (std::vector<std::string>{"shell_readonly", "output_read", "output_read"}));
    EXPECT_EQ(names(ToolBaseCollect::collect(tools, pool, 1, push)),
              (std::vector<std::string>{"web_fetch", "output_read", "output_read"}));
    // With no domain-0 built-in every MCP tool comes, the clash included.
    EXPECT_EQ(names(ToolBaseCollect::collect({std::make_shared<StubTool>(56)}, pool, 0, push)),
              (std::vector<std::string>{"mcp_a", "web_fetch", "Web_Fetch", "shell_readonly", "mcp_b"}));
    // A set, so the doubled output_read counts once and the names come out sorted.
    EXPECT_EQ(ToolBaseCollect::main_builtin_names(tools), (std::set<std::string>{"output_read", "web_fetch"}));

    // An MCP tool reports its finished calls through the collection's push.
    auto ctx = context_with(run_context("req-1", "chat-1"));
    // Index 3 is mcp_a, the first tool after the three built-ins.
    auto out = call(main[3], {{"__internal_call_id", "m1"}}, ctx);
    EXPECT_EQ(text_of(out), "from mcp_a");
    ASSERT_EQ(push->pushes().size(), 1u);
    EXPECT_EQ(push->pushes()[0].result, "from mcp_a");
}

// A built-in tool that counts its wrappings; its wrapped form answers with
// its name and reports to the done push it was wrapped with.
class CountedTool final : public ToolBase {
public:
    explicit CountedTool(std::int16_t id) : id_(id) {}
    std::int16_t tool_id() const override { return id_; }
    ka::DynamicTool as_kiln_tool(DonePushRef done) const override {
        // Counts conversions, not calls of the tool, which is how the tests tell a kept tool from
        // one wrapped again.
        ++wraps;
        std::string name(wire_name());
        ka::DynamicTool inner(name, "counted", ka::Value::parse("{}"),
                              [name](ka::Value, ka::ToolContext& ctx) -> boost::asio::awaitable<ka::ToolOutcome> {
                                  publish_items(ctx, {WrapItem::wrap_item(std::nullopt, "from " + name)});
                                  co_return ka::ToolOutcome::success(kc::ToolOutput::text("ignored"));
                              });
        // The done push is bound here, at wrapping time. A kept tool therefore goes on reporting
        // to this push, and a collection for a different push has to wrap again.
        return ToolBaseOutWrap::wrap(std::move(inner), 10000, std::move(done));
    }
    // Mutable since as_kiln_tool is const; public so that the tests can read it.
    mutable int wraps = 0;

private:
    std::int16_t id_;
};

TEST(ToolCollect, KeptCollectWrapsEachListOncePerDomainAndDonePushAndTakesMcpToolsFresh) {
    auto web = std::make_shared<CountedTool>(18), out = std::make_shared<CountedTool>(71);
    const ToolList tools = {web, out};
    FakeMcp pool({"mcp_a"});
    auto push = std::make_shared<RecordingPush>(), other = std::make_shared<RecordingPush>();
    KeptToolCollect kept;
    auto names = [](const std::vector<ka::DynamicTool>& list) {
        std::vector<std::string> n;
        for (const auto& t : list) n.push_back(t.name());
        return n;
    };
    using Names = std::vector<std::string>;
    const Names main = {"web_fetch", "output_read", "mcp_a"};
    // A kept collection is what a fresh one gives, the built-ins wrapped once.
    EXPECT_EQ(names(kept.collect(tools, pool, 0, push)), names(ToolBaseCollect::collect(tools, pool, 0, push)));
    const auto again = kept.collect(tools, pool, 0, push);
    EXPECT_EQ(names(again), main);
    EXPECT_EQ(web->wraps, 2);  // once kept, once by the fresh collection
    // Another domain keeps its own; the main domain's stays kept.
    EXPECT_EQ(names(kept.collect(tools, pool, 3, push)), Names{"output_read"});
    EXPECT_EQ(names(kept.collect(tools, pool, 0, push)), main);
    // Kept for domain 0, fresh for domain 0 and kept for domain 3 make 3. The web tool is not in
    // domain 3, so it stays at 2, which also shows that going back to domain 0 wrapped nothing
    // again.
    EXPECT_EQ(out->wraps, 3);
    EXPECT_EQ(web->wraps, 2);
    // MCP tools follow the pool at every call, clashes dropped by the kept names.
    FakeMcp changed({"mcp_b", "web_fetch"});
    // The MCP web_fetch from the new pool is dropped although the built-ins were not wrapped in
    // this call: their kept names are enough to find the clash.
    EXPECT_EQ(names(kept.collect(tools, changed, 0, push)), (Names{"web_fetch", "output_read", "mcp_b"}));
    // Another list, even of the same length, is wrapped anew.
    EXPECT_EQ(names(kept.collect({std::make_shared<CountedTool>(56), out}, pool, 0, push)),
              (Names{"output_read", "mcp_a"}));
    // A kept tool reports to the push it was collected with; another push wraps anew.
    auto ctx = context_with(run_context("req-1", "chat-1"));
    // This tool was collected several collections ago and still reports to its own push, so
    // dropping or replacing a kept list must not affect tools already handed out.
    EXPECT_EQ(text_of(call(again[0], {{"__internal_call_id", "k1"}}, ctx)), "from web_fetch");
    const auto pushed = kept.collect(tools, pool, 0, other);
    EXPECT_EQ(text_of(call(pushed[0], {{"__internal_call_id", "k2"}}, ctx)), "from web_fetch");
    ASSERT_EQ(push->pushes().size(), 1u);
    EXPECT_EQ(push->pushes()[0].call_id, "k1");
    ASSERT_EQ(other->pushes().size(), 1u);
    EXPECT_EQ(other->pushes()[0].call_id, "k2");
}

// A tool whose description follows what the process has found out.
class VaryingTool final : public ToolBase {
public:
    std::int16_t tool_id() const override { return 62; }
    // Tells the kept collection not to reuse this tool's wrapped form, whose description would
    // otherwise stay as it was at the first collect.
    bool description_varies() const override { return true; }
    // The description is copied into the wrapped tool at this moment; later changes to the field
    // reach only later wrappings. The body publishes no items, which is fine as the test never
    // calls it.
    ka::DynamicTool as_kiln_tool(DonePushRef done) const override {
        ka::DynamicTool inner(std::string(wire_name()), description, ka::Value::parse("{}"),
                              [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                  co_return ka::ToolOutcome::success(kc::ToolOutput::text("ok"));
                              });
        return ToolBaseOutWrap::wrap(std::move(inner), 10000, std::move(done));
    }
    std::string description = "no runtime found yet";
};

TEST(ToolCollect, KeptCollectWrapsAToolWhoseDescriptionVariesAfreshInItsPlace) {
    auto fixed = std::make_shared<CountedTool>(18);
    auto varying = std::make_shared<VaryingTool>();
    // The varying tool sits between two kept ones, so a version that appended it at the end would
    // change the order and fail.
    const ToolList tools = {fixed, varying, std::make_shared<CountedTool>(71)};
    FakeMcp pool({});
    auto push = std::make_shared<RecordingPush>();
    KeptToolCollect kept;
    // Collects again at every call through the same kept object, so two calls stand for two
    // requests.
    auto descriptions = [&] {
        std::vector<std::string> d;
        for (const auto& t : kept.collect(tools, pool, 0, push)) d.push_back(t.name() + ": " + t.description());
        return d;
    };
    const auto first = descriptions();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1], "script_run: no runtime found yet");
    varying->description = "deno and python found";
    const auto second = descriptions();
    EXPECT_EQ(second[1], "script_run: deno and python found");
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[2], first[2]);
    EXPECT_EQ(fixed->wraps, 1) << "the others stay kept";
    // Shared, every request gets the same kept objects and its own varying one.
    const auto a = kept.collect_shared(tools, pool, 0, push);
    varying->description = "python found";
    const auto b = kept.collect_shared(tools, pool, 0, push);
    ASSERT_EQ(b.tools.size(), 3u);
    // Compares the pointers, not the contents: both requests share one object for each kept tool.
    EXPECT_EQ(a.tools[0], b.tools[0]);
    EXPECT_EQ(a.tools[2], b.tools[2]);
    // The earlier collection keeps the text it was wrapped with, so a request under way does not
    // see its tool change.
    EXPECT_EQ(a.tools[1]->description(), "deno and python found");
    EXPECT_EQ(b.tools[1]->description(), "python found");
    EXPECT_EQ(*b.wire_names, ToolBaseCollect::main_builtin_names(tools));
    // Four collections, two plain and two shared, and still one wrapping: both forms draw on the
    // same kept tools.
    EXPECT_EQ(fixed->wraps, 1);
}

}  // namespace
}  // namespace velmora::test
