// The framework's own tools over real overflow files and a real session
// cache: output_read paging an overflow file back, tool_search scoring and
// activating deferred tools, the activation store's catalogue and tool
// server, and the done push's guards.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/hook/context_hooks.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/files/tool_output_read.hpp"
#include "ai/tools/tool_collect.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "ai/tools/tool_search.hpp"
#include "base/system/app_registry.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace tool_search_test {

// A data directory of the test's own.
struct TempData {
    // Has to stay the first member: dir and env are initialised from its path, and members are
    // built in the order of their declaration.
    ScratchDir tmp;
    fs::path dir = tmp.path;
    EnvVar env{"VELMORA_DATA_DIR", tmp.path.string()};
    // Overflow files sit per chat, as <dir>/chat/<chat>/outputs/<id>.txt. The expected error texts
    // below are built from the same path, so a change of layout shows up here first.
    fs::path outputs(const std::string& chat) const { return dir / "chat" / chat / "outputs"; }
    // Creates the chat's folder on first use. The binary stream keeps the bytes as given, which
    // the carriage return and bad UTF-8 cases depend on; a text stream may rewrite line ends on
    // some platforms.
    void write(const std::string& chat, const std::string& name, const std::string& text) const {
        fs::create_directories(outputs(chat));
        std::ofstream(outputs(chat) / name, std::ios::binary) << text;
    }
};

// The outcome of one call, taken apart so that tests can compare plain values. text is filled on
// failure too, as the model also gets to read the error.
struct Reply {
    std::optional<std::string> error;  // the message of a failure
    std::string text;                  // what the model reads
    std::optional<WrapItems> items;  // a copy: the context that published them ends with the call
};

// Runs the tool to its end on the calling thread. The items come out of ctx, not out of the
// outcome, so a caller that reuses one context also checks that a failed call leaves no items of
// an earlier one behind.
Reply call(const ka::DynamicTool& tool, const std::string& args, ka::ToolContext& ctx) {
    auto out = run_async(tool.execute(args, ctx));
    Reply r;
    if (out.error) r.error = out.error->message();
    const auto& c = out.model_content();
    // A reply without content blocks reads as empty text. Only the first block is looked at, and
    // it has to be a text block.
    r.text = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
    if (const auto* items = ctx.dispatch_result.get<WrapItems>()) r.items = *items;
    return r;
}

std::string lines(int from, int to, const char* end = "\n") {
    std::string s;
    for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + (i < to ? "\n" : end);
    return s;
}

// ---- output_read

TEST(ToolOutputRead, PagesAnOverflowFileOfTheRunsChat) {
    TempData data;
    // 2500 lines against a page of 1000 make two full pages and a rest of 500, so offsets 1, 1001
    // and 2001 meet a first, a middle and a last page.
    const std::string big = lines(1, 2500);
    data.write("chat-1", "abc123.txt", big);
    data.write("chat-1", "crlf.txt", "a\r\nb\r\n");
    data.write("chat-1", "empty.txt", "");
    data.write("chat-1", "one.txt", "x\n");
    data.write("chat-1", "bad.txt", "\xff\xfe");
    // A directory with the name of an overflow file: the path exists, yet there is nothing to read
    // as text.
    fs::create_directories(data.outputs("chat-1") / "folder.txt");
    // Belongs to another chat. Asked for by a run of chat-1, it has to look the same as a file
    // that does not exist.
    data.write("chat-2", "other.txt", "secret");
    // The ToolOutputRead is a temporary that is gone after this statement, so the tool made from
    // it has to work without it.
    const auto tool = ToolOutputRead(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    ka::ToolContext ctx;
    // The chat comes from the run context and not from the arguments, so the model cannot name
    // another chat's folder.
    ctx.insert(run_context("req-1", "chat-1"));
    // Starts with its own line feed, which is why the expected pages are built with an empty end.
    // Being a run-time string, it needs fmt::runtime at each use.
    const std::string footer = "\n\u2026 truncated, showing lines {}-{} of {}";
    // Joining an empty name leaves a trailing separator, so a file name can be appended directly.
    const std::string path = (data.outputs("chat-1") / "").string();
    // An empty error marks a case that must succeed; an empty text alone does not tell, as an
    // empty file reads as empty text.
    struct Case {
        std::string args;
        std::string text;  // expected on success
        std::string error;
    };
    // Without offset and limit the file comes back whole, final line feed and carriage returns
    // included; null counts as absent. With either one, lines are cut and joined again, so
    // "a\r\nb\r\n" becomes "a\nb". A limit of 5000 is held to 1000, and the footer shows only
    // while lines remain. The offset is checked before the limit, and an empty file succeeds
    // before both. A closing line feed starts no new line: "x\n" has one, so offset 2 is past its
    // end. Ids are trimmed, then refused if they hold a dot, slash, dash or bracket.
    const std::vector<Case> cases = {
        {R"({"id":"abc123"})", big.substr(0, big.size() - 1) + "\n", ""},
        {R"({"id":" abc123\t","offset":1})", lines(1, 1000, "") + fmt::format(fmt::runtime(footer), 1, 1000, 2500), ""},
        {R"({"id":"abc123","offset":1001})", lines(1001, 2000, "") + fmt::format(fmt::runtime(footer), 1001, 2000, 2500), ""},
        {R"({"id":"abc123","offset":2001})", lines(2001, 2500, ""), ""},
        {R"({"id":"abc123","limit":10})", lines(1, 10, "") + fmt::format(fmt::runtime(footer), 1, 10, 2500), ""},
        {R"({"id":"abc123","offset":1,"limit":5000})", lines(1, 1000, "") + fmt::format(fmt::runtime(footer), 1, 1000, 2500), ""},
        {R"({"id":"abc123","offset":2500})", "line 2500", ""},
        {R"({"id":"abc123","offset":null,"limit":null})", big, ""},
        {R"({"id":"abc123","offset":0})", "", "offset starts at 1"},
        {R"({"id":"abc123","offset":2501})", "", "offset past end of truncated output, total lines=2500"},
        {R"({"id":"abc123","offset":0,"limit":0})", "", "offset starts at 1"},
        {R"({"id":"abc123","offset":5,"limit":0})", "", "limit is 0"},
        {R"({"id":"crlf","offset":1})", "a\nb", ""},
        {R"({"id":"crlf"})", "a\r\nb\r\n", ""},
        {R"({"id":"empty"})", "", ""},
        {R"({"id":"empty","offset":7,"limit":0})", "", ""},
        {R"({"id":"one","offset":2})", "", "offset past end of truncated output, total lines=1"},
        {R"({"id":"../abc123"})", "", "id is invalid: ../abc123"},
        {R"({"id":"abc123.txt"})", "", "id is invalid: abc123.txt"},
        {R"({"id":"[truncated id=abc123]"})", "", "id is invalid: [truncated id=abc123]"},
        {R"({"id":"a-b"})", "", "id is invalid: a-b"},
        {R"({"id":"  "})", "", "id is empty"},
        {R"({"id":""})", "", "id is empty"},
        {R"({"id":"nofile"})", "", "truncated output not found: nofile"},
        {R"({"id":"other"})", "", "truncated output not found: other"},
        {R"({"id":"folder"})", "", "not a file: " + path + "folder.txt"},
        {R"({"id":"bad"})", "", "file is not valid UTF-8: " + path + "bad.txt"},
    };
    for (const auto& c : cases) {
        const auto r = call(tool, c.args, ctx);
        if (c.error.empty()) {
            EXPECT_FALSE(r.error) << c.args << ": " << r.error.value_or("");
            // Stops the test here if nothing was published, since the checks below read the front
            // item.
            ASSERT_TRUE(r.items && r.items->size() == 1) << c.args;
            // The published item keeps the text as the tool made it; only what the model reads is
            // altered.
            EXPECT_EQ(r.items->front().text, c.text) << c.args;
            // The gating takes carriage returns out of what the model reads.
            std::string shown = c.text;
            std::erase(shown, '\r');
            EXPECT_EQ(r.text, shown) << c.args;
            // The item gets an id of its own, 21 characters long, and does not take over the id it
            // was asked for.
            EXPECT_NE(r.items->front().id, "abc123");
            EXPECT_EQ(r.items->front().id.size(), 21u);
        } else {
            // An optional without a value equals no string, so a call that wrongly succeeds fails
            // here as well.
            EXPECT_EQ(r.error, c.error) << c.args;
            EXPECT_EQ(r.text, "the tool failed: " + c.error) << c.args;
            EXPECT_FALSE(r.items) << c.args;
        }
    }
    // Arguments that do not decode keep the decoder's text; a run of no chat reads nothing.
    for (const char* args : {R"({"offset":1})", R"({"id":"abc123","offset":-1})", "null"}) {
        // A missing id, a negative offset and a bare null fail in the decoding, before a file is
        // looked up. Only part of the text is matched, as the decoder's own words follow it.
        const auto r = call(tool, args, ctx);
        ASSERT_TRUE(r.error) << args;
        EXPECT_NE(r.text.find("failed to parse tool arguments: "), std::string::npos) << args;
    }
    ka::ToolContext chatless;
    chatless.insert(run_context("req-2", std::nullopt));
    EXPECT_EQ(call(tool, R"({"id":"abc123"})", chatless).error, "chat_id is missing");
    // Without a run context the lookup of the value itself fails, whereas the chatless run above
    // has the value and lacks only the chat in it.
    ka::ToolContext bare;
    EXPECT_NE(call(tool, R"({"id":"abc123"})", bare).error->find("required tool context value of type"),
              std::string::npos);
}

TEST(ToolOutputRead, ReadsBackWhatTheGatingSpilled) {
    TempData data;
    const std::string text = lines(1, 6000);
    // A budget of 100 is far too small for 6000 lines, so the gate writes the full text to the
    // chat's folder and leaves the marker with the id in what the model reads. The folder is the
    // one the reader will look in for chat c9.
    const std::string model = ToolBaseOutWrap::gate_items({{"spilled1", "Title", text}}, 100, data.outputs("c9"), true);
    ASSERT_NE(model.find("[truncated id=spilled1]"), std::string::npos);
    const auto tool = ToolOutputRead(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    ka::ToolContext ctx;
    ctx.insert(run_context("req-1", "c9"));
    const auto r = call(tool, R"({"id":"spilled1","offset":1,"limit":3})", ctx);
    // The title was spilled as the first line of the file, so it takes up one line of the limit of
    // 3, and the total is 1 + 6000 = 6001.
    EXPECT_EQ(r.text, "Title\nline 1\nline 2\n\u2026 truncated, showing lines 1-3 of 6001");
    // The reader is no long-running tool: a whole read over the budget is clamped
    // with the hint to narrow its own arguments, and nothing more is spilled.
    const auto whole = call(tool, R"({"id":"spilled1"})", ctx);
    ASSERT_TRUE(whole.items);
    EXPECT_TRUE(whole.text.ends_with(ToolBaseOutWrap::kNarrowHint));
    EXPECT_EQ(whole.text.find("[truncated id="), std::string::npos);
    // Counts the entries of the folder: the one file is that of the gate at the start, so neither
    // read has added another.
    EXPECT_EQ(std::distance(fs::directory_iterator(data.outputs("c9")), fs::directory_iterator()), 1);
}

// ---- tool search and the activation store

class FakeMcp final : public McpToolSource {
public:
    // Read anew on each collect, so a test plays a change of the MCP servers by editing the list
    // between two calls. Names may repeat or clash with built-in ones; sorting that out is left to
    // the store.
    std::vector<std::pair<std::string, std::string>> tools;  // name, description
    std::vector<ka::DynamicTool> collect_kiln_tools() const override {
        std::vector<ka::DynamicTool> out;
        for (const auto& [n, d] : tools) {
            out.emplace_back(n, d, ka::Value::parse("{}"),
                             [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                 // The handlers return empty text, because these tests look at
                                 // names and descriptions and do not run the tools.
                                 co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                             });
        }
        return out;
    }
};

// A built-in tool of the catalogue with a description of its own.
class Described final : public ToolBase {
public:
    // The id decides the name: as_kiln_tool takes it from the inherited wire_name(), so id 60
    // shows up as pdf_write in the expectations. Only the description is free to choose.
    Described(std::int16_t id, std::string description) : id_(id), description_(std::move(description)) {}
    std::int16_t tool_id() const override { return id_; }
    ka::DynamicTool as_kiln_tool(DonePushRef) const override {
        return ka::DynamicTool(std::string(wire_name()), description_, ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                               });
    }

private:
    std::int16_t id_;
    std::string description_;
};

// A store and a search over the same session cache, with a tool list and an MCP source that tests
// can change. The store's callbacks hold this, so the fixture must stay where it was built and
// must outlive any use of the store.
struct SearchFixture {
    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
    // Set to false, the source callback throws, as if the component were missing from the
    // registry.
    bool mcp_up = true;
    std::shared_ptr<ToolActivationStore> store;
    std::shared_ptr<ToolToolSearch> search;
    // The list that open() hands to a session. Changing it affects the requests opened afterwards.
    ToolList tools;

    SearchFixture() {
        // In order these come out as shell_exec, pdf_write, docx_write, pdf_read,
        // desktop_snapshot, one that no catalogue lists (id 56), and tool_search. shell_exec and
        // tool_search are offered from the start, the four between them are deferred.
        tools = {std::make_shared<Described>(6, "runs a command"),
                 std::make_shared<Described>(60, "把 Markdown 写成 PDF 文件。Writes a PDF file"),
                 std::make_shared<Described>(40, "writes a docx file from Markdown"),
                 std::make_shared<Described>(36, "读取 PDF 文件的文字"),
                 std::make_shared<Described>(49, "截图 a desktop window.\nmore"),
                 std::make_shared<Described>(56, "audit only"),
                 std::make_shared<Described>(64, "finds tools")};
        // Each entry covers a rule: shell_exec is dropped, as a built-in of that name is already
        // offered; pdf_write stays beside the deferred built-in, so the name is listed twice; Pdf
        // tests letter case and mcp_export a CJK description.
        mcp->tools = {{"shell_exec", "clashes with an offered one"}, {"pdf_write", "an MCP pdf writer"},
                      {"Pdf", "odd case"}, {"mcp_export", "导出表格"}};
        store = std::make_shared<ToolActivationStore>(
            [this](const std::string& req) -> std::optional<ToolList> {
                // Looked up through the member on each call, so a cache put in its place later is
                // the one the store sees. No value means that the request is unknown.
                auto e = sessions->get(req);
                if (!e) return std::nullopt;
                return e->tools;
            },
            [this]() -> std::shared_ptr<const McpToolSource> {
                // The log lines expected below repeat this message, so the two have to be changed
                // together.
                if (!mcp_up) throw Error("McpToolSource component not exists in registry");
                return mcp;
            },
            [] { return std::make_shared<const ToolCallDonePush>(nullptr, nullptr); });
        // Holds its own reference to the cache of this moment; replacing the sessions member later
        // does not reach the search.
        search = std::make_shared<ToolToolSearch>(std::make_shared<ToolManager>(), store, sessions);
    }
    // Registers a running request of the chat with the present tool list. The chat id inside the
    // request context is what later ties the search's activations to the chat.
    void open(const std::string& req, const std::string& chat) {
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = chat;
        entity::ai_provide::Model row;
        sessions->insert(req, std::make_shared<ChatSessionCacheEntry>(
                                  "", 1000, std::make_shared<SharedHistory>(), row, "item", 
                                  std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, tools,
                                  CancellationToken{}));
    }
    // Calls the search as the model would, with a new context each time. The run context carries
    // no chat on purpose: the search has to find it through the request's session.
    Reply find(const std::string& req, const njson& args) {
        ka::ToolContext ctx;
        ctx.insert(run_context(req, std::nullopt));
        return call(search->as_kiln_tool(nullptr), args.dump(), ctx);
    }
};

TEST(ToolActivationStore, CatalogueSummariesAndBoundServers) {
    struct SummaryCase {
        std::string description, summary;
    };
    // The text is cut at the first full stop, ideographic stop or line feed, and trimmed after
    // that. The order matters: trimming first would eat a leading line feed and give "starts with
    // a line feed", not the empty summary expected here. Without a stop the cut falls at 80
    // characters.
    const std::vector<SummaryCase> summaries = {
        {"  First sentence.  Second one.", "First sentence"},
        {"first line\nsecond line", "first line"},
        {".starts with a stop", ""},
        {"。starts with an ideographic stop", ""},
        {"\nstarts with a line feed", ""},
        {"中文句子。后面", "中文句子"},
        {std::string(300, 'x'), std::string(80, 'x')},
    };
    for (const auto& c : summaries) EXPECT_EQ(DeferredTool::make("n", c.description).summary, c.summary) << c.description;
    std::string hundred;
    // Each of these characters takes 3 bytes in UTF-8. The limit counts characters, so 80 of them
    // make 240 bytes; a cut at 80 bytes would split the 27th.
    for (int i = 0; i < 100; ++i) hundred += "字";
    const auto cjk = DeferredTool::make("n", hundred);
    EXPECT_EQ(cjk.summary.size(), 80u * 3);
    EXPECT_EQ(cjk.description, hundred);

    SearchFixture f;
    // A request without a session has no catalogue.
    EXPECT_EQ(f.store->catalog("req-1"), nullptr);
    f.open("req-1", "chat-1");
    LogCapture log;
    f.mcp_up = false;
    EXPECT_EQ(f.store->catalog("req-1"), nullptr);
    EXPECT_EQ(log.count("[ai] McpClientPool 不可用, 本轮不构建工具目录 req_id=req-1 error=McpToolSource component not "
                        "exists in registry"),
              1u);
    // The two null results before were not kept, or the next call could not build the catalogue
    // now.
    f.mcp_up = true;
    auto catalog = f.store->catalog("req-1");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->always_offered, (std::vector<std::string>{"shell_exec", "tool_search"}));
    std::vector<std::string> deferred;
    for (const auto& d : catalog->deferred) deferred.push_back(d.name);
    // Built-in tools come first in the order of the request's list, then the MCP tools in the
    // order of their source.
    EXPECT_EQ(deferred, (std::vector<std::string>{"pdf_write", "docx_write", "pdf_read", "desktop_snapshot",
                                                  "pdf_write", "Pdf", "mcp_export"}));
    EXPECT_EQ(catalog->deferred[3].summary, "截图 a desktop window");
    // Built once: later MCP changes and activations leave it as it is.
    f.mcp->tools.clear();
    f.store->activate("chat-1", {"pdf_write"});
    EXPECT_EQ(f.store->catalog("req-1")->deferred.size(), 7u);
    // Compares the pointers, so an equal catalogue built a second time would fail.
    EXPECT_EQ(f.store->catalog("req-1"), catalog) << "every call shares the one built";

    // A request binds once; its names split into built-ins and MCP tools.
    auto tool = [](std::string n) {
        return ka::DynamicTool(std::move(n), "", ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                               });
    };
    EXPECT_TRUE(f.store->handle_names("req-1").empty());
    run_async(f.store->sync_handle("req-1"));  // not bound: nothing, no log line
    // The second list names the built-ins; the tools not in it, mcp_a and mcp_b here, count as MCP
    // tools and are the ones a sync may replace.
    auto h1 = f.store->bind_handle("req-1", {tool("shell_exec"), tool("mcp_a"), tool("mcp_b")}, {"shell_exec"});
    // The second bind gets the server of the first one back and its own tools are ignored, so
    // "other" is missing from the names below.
    auto h2 = f.store->bind_handle("req-1", {tool("other")}, {"other"});
    EXPECT_TRUE(h1.same_server(h2));
    EXPECT_EQ(f.store->handle_names("req-1"), (std::vector<std::string>{"mcp_a", "mcp_b", "shell_exec"}));
    // A sync after MCP servers changed: gone tools leave, new ones come, built-ins stay.
    f.mcp->tools = {{"mcp_b", "kept"}, {"mcp_c", "new"}, {"shell_exec", "clash"}};
    run_async(f.store->sync_handle("req-1"));
    EXPECT_EQ(f.store->handle_names("req-1"), (std::vector<std::string>{"mcp_b", "mcp_c", "shell_exec"}));
    std::vector<std::string> defs;
    // h1 was taken before the sync and still shows its result: a handle refers to the live server
    // and is no snapshot.
    for (const auto& d : h1.definitions()) defs.push_back(d.name);
    // Sorted because the order of definitions() is not part of what is checked, unlike that of
    // handle_names().
    std::sort(defs.begin(), defs.end());
    EXPECT_EQ(defs, (std::vector<std::string>{"mcp_b", "mcp_c", "shell_exec"}));

    // Catalogue, names and handle belong to the request and go with it; activations belong to the
    // chat and stay for its next request.
    f.store->forget_req("req-1");
    EXPECT_TRUE(f.store->handle_names("req-1").empty());
    EXPECT_FALSE(f.store->handle("req-1"));
    EXPECT_EQ(f.store->activated("chat-1"), std::set<std::string>{"pdf_write"});
    EXPECT_EQ(log.count(R"([ai] 激活延迟工具 chat_id=chat-1 names=["pdf_write"])"), 1u);
}

// Names of any length and bytes come out in the order of std::string, and a
// sync of the same list keeps every tool.
TEST(ToolActivationStore, SyncedNamesKeepTheOrderOfStringsAtAnyLength) {
    SearchFixture f;
    f.open("req-1", "chat-1");
    auto handle = f.store->bind_handle(
        "req-1",
        {ka::DynamicTool("shell_exec", "", ka::Value::parse("{}"),
                         [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                             co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                         })},
        {"shell_exec"});
    // Picked for where orderings tend to differ: names that are prefixes of others, numbers
    // ("tool_10" comes before "tool_2", as characters are compared and not values), capitals,
    // which precede small letters, and non-ASCII bytes. "tööl" belongs after the "tool" names,
    // because std::string compares bytes as unsigned; signed ones would put it first.
    const std::vector<std::string> listed = {
        "mcp__server__tool_10", "mcp__server__tool_2", "mcp__server__tool_1", "mcp__server__tool_",
        "mcp__server__Tool_3",  "mcp__server__tööl",   "mcp__servers__a",     "mcp__server__tool_10a",
        "mcp__serve",           "a",                   "mcp__server__tool_9", "mcp__sErver__tool_9",
    };
    // The set sorts with the comparison of std::string itself and so supplies the reference order.
    // shell_exec is in it because a sync leaves the bound built-in alone.
    std::set<std::string> expected{"shell_exec"};
    f.mcp->tools.clear();
    for (const auto& n : listed) {
        f.mcp->tools.push_back({n, "d"});
        expected.insert(n);
    }
    // The second round syncs an unchanged list, which must neither drop nor reorder a name.
    for (int round = 0; round < 2; ++round) {
        run_async(f.store->sync_handle("req-1"));
        EXPECT_EQ(f.store->handle_names("req-1"), std::vector<std::string>(expected.begin(), expected.end()));
        std::set<std::string> defs;
        for (const auto& d : handle.definitions()) defs.insert(d.name);
        EXPECT_EQ(defs, expected) << "round " << round;
    }
}

TEST(ToolActivationStore, ARefreshWithoutThePoolKeepsTheToolsAndStillDropsTheCatalogue) {
    SearchFixture f;
    f.open("req-1", "chat-1");
    auto tool = [](std::string n) {
        return ka::DynamicTool(std::move(n), "", ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                               });
    };
    // old_mcp is not among the built-in names, so it is a tool that a sync with a working pool
    // would remove.
    auto handle = f.store->bind_handle("req-1", {tool("shell_exec"), tool("old_mcp")}, {"shell_exec"});
    // The catalogue has to exist before the refresh; otherwise its rebuilding further down would
    // prove nothing.
    ASSERT_TRUE(f.store->catalog("req-1"));
    LogCapture log;
    run_async(f.store->refresh_mcp("req-2"));  // no tool set: nothing changes, nothing is logged
    EXPECT_EQ(log.count("不同步工具表"), 0u);

    f.mcp_up = false;
    // The list changes while the pool is down, so a tool named fresh can only show up once the
    // pool is read again.
    f.mcp->tools = {{"fresh", "a new MCP tool"}};
    run_async(f.store->refresh_mcp("req-1"));
    EXPECT_EQ(log.count("[ai] McpClientPool 不可用, 不同步工具表 req_id=req-1 error=McpToolSource component not exists "
                        "in registry"),
              1u);
    EXPECT_EQ(f.store->handle_names("req-1"), (std::vector<std::string>{"old_mcp", "shell_exec"}));
    EXPECT_EQ(handle.definitions().size(), 2u) << "the old MCP tool stays";
    // The catalogue went all the same: built again, it sees the pool of now.
    f.mcp_up = true;
    auto catalog = f.store->catalog("req-1");
    ASSERT_TRUE(catalog);
    bool fresh = false;
    for (const auto& d : catalog->deferred) fresh = fresh || d.name == "fresh";
    EXPECT_TRUE(fresh);
    // With the pool back the same call now replaces old_mcp by fresh.
    run_async(f.store->refresh_mcp("req-1"));
    EXPECT_EQ(f.store->handle_names("req-1"), (std::vector<std::string>{"fresh", "shell_exec"}));
}

TEST(ToolActivationStore, EachRequestsCatalogueFollowsTheToolListItWasOpenedWith) {
    SearchFixture f;
    // Flattens a catalogue into plain values for comparison. The request must have been opened and
    // the pool be up, or there is no catalogue to read.
    auto names = [&](const std::string& req) {
        auto catalog = f.store->catalog(req);
        std::vector<std::string> deferred;
        for (const auto& d : catalog->deferred) deferred.push_back(d.name + ": " + d.summary);
        return std::pair{catalog->always_offered, deferred};
    };
    using Names = std::vector<std::string>;
    const std::pair<Names, Names> first{
        {"shell_exec", "tool_search"},
        {"pdf_write: 把 Markdown 写成 PDF 文件", "docx_write: writes a docx file from Markdown",
         "pdf_read: 读取 PDF 文件的文字", "desktop_snapshot: 截图 a desktop window", "pdf_write: an MCP pdf writer",
         "Pdf: odd case", "mcp_export: 导出表格"}};
    f.open("req-1", "chat-1");
    f.open("req-2", "chat-1");
    EXPECT_EQ(names("req-1"), first);
    EXPECT_EQ(names("req-2"), first);
    // Another list (one tool gone, one new) is another catalogue; the MCP
    // tool of the name that is no longer built in is offered again.
    const ToolList original = f.tools;
    // The first entry is id 6, shell_exec. Without it the clash is gone, so the MCP tool of that
    // name moves into the deferred list.
    f.tools.erase(f.tools.begin());
    // Added at the end of the built-ins and so listed after desktop_snapshot, still ahead of the
    // MCP tools.
    f.tools.push_back(std::make_shared<Described>(38, "writes an xlsx workbook"));
    f.open("req-3", "chat-1");
    EXPECT_EQ(names("req-3"),
              (std::pair<Names, Names>{{"tool_search"},
                                       {"pdf_write: 把 Markdown 写成 PDF 文件", "docx_write: writes a docx file from Markdown",
                                        "pdf_read: 读取 PDF 文件的文字", "desktop_snapshot: 截图 a desktop window",
                                        "xlsx_write: writes an xlsx workbook", "shell_exec: clashes with an offered one",
                                        "pdf_write: an MCP pdf writer", "Pdf: odd case", "mcp_export: 导出表格"}}));
    // With the old list back the old catalogue is expected again, so nothing of req-3 has carried
    // over.
    f.tools = original;
    f.open("req-4", "chat-1");
    EXPECT_EQ(names("req-4"), first);
}

TEST(ToolToolSearch, ScoresLimitsAndActivatesForTheChat) {
    SearchFixture f;
    f.open("req-1", "chat-1");
    // Letter case does not matter; replies name tools as stored, ties in byte order.
    auto r = f.find("req-1", {{"query", "  PDF "}});
    EXPECT_FALSE(r.error);
    // Pdf comes last although its capital sorts before the others in byte order, so this is no
    // tie: its description lacks the word, while the other three have it in name and description.
    // pdf_write appears twice, for the built-in and the MCP tool.
    EXPECT_EQ(r.text, "pdf_read\npdf_write\npdf_write\nPdf");
    // Activation goes by name, so the two pdf_write entries make one.
    EXPECT_EQ(f.store->activated("chat-1"), (std::set<std::string>{"Pdf", "pdf_read", "pdf_write"}));
    EXPECT_EQ(f.store->activated("chat-2"), std::set<std::string>{});
    ASSERT_TRUE(r.items && r.items->size() == 1);

    const auto pdf_write = DeferredTool::make("pdf_write", "把 Markdown 写成 PDF 文件。Writes a PDF file");
    EXPECT_EQ(ToolToolSearch::score(pdf_write, "pdf_write", ToolToolSearch::terms("pdf_write")), 30u);
    // Blanks, slashes and both the ASCII and the full-width comma part words, and their order is
    // kept. A query of separators alone leaves no words.
    EXPECT_EQ(ToolToolSearch::terms("导出, 截图/pdf，x"), (std::vector<std::string>{"导出", "截图", "pdf", "x"}));
    EXPECT_TRUE(ToolToolSearch::terms(",,//").empty());
    const auto both = DeferredTool::make("other", "导出 pdf");
    EXPECT_EQ(ToolToolSearch::score(both, "导出 pdf", ToolToolSearch::terms("导出 pdf")), 8u);
    // The name weighs more than the description: pdf in the name and description, with only half
    // of 导出 present, gives 14, against 8 for both words found in a description alone.
    const auto half = DeferredTool::make("pdf_write", "写出 pdf");
    EXPECT_EQ(ToolToolSearch::score(half, "导出 pdf", ToolToolSearch::terms("导出 pdf")), 14u);

    struct LimitCase {
        njson limit;
        std::size_t lines;
    };
    // The single letters of the query match the seven deferred tools, so the number of lines shows
    // the limit alone: 0 is raised to 1, while 100 and null leave the seven.
    for (const auto& c : {LimitCase{0, 1}, LimitCase{5, 5}, LimitCase{100, 7}, LimitCase{nullptr, 7}}) {
        auto reply = f.find("req-1", {{"query", "p d e"}, {"limit", c.limit}});
        // Names are joined by line feeds with none at the end, hence one more line than line
        // feeds.
        EXPECT_EQ(std::count(reply.text.begin(), reply.text.end(), '\n') + 1, static_cast<long>(c.lines)) << c.limit;
    }
    // The reply quotes the query in the case it was typed and lists the deferred tools in
    // catalogue order.
    auto none = f.find("req-1", {{"query", "Zzz"}});
    EXPECT_EQ(none.text, "no tool matched \"Zzz\"; available deferred tools: pdf_write, docx_write, pdf_read, "
                         "desktop_snapshot, pdf_write, Pdf, mcp_export");
    // A CJK word finds tools by the characters their descriptions share.
    EXPECT_EQ(f.find("req-1", {{"query", "导出"}}).text, "mcp_export");

    struct BadCase {
        njson args;
        std::string message;
    };
    // The blank query shows that trimming comes before the check for emptiness. The last case is
    // sent as a bare null. Messages are compared as prefixes, since the decoder adds its own
    // words.
    const std::vector<BadCase> bad = {
        {{{"query", "   "}}, "query must not be empty"},
        {{{"query", ""}}, "query must not be empty"},
        {{{"query", "x"}, {"limit", -1}}, "failed to parse tool arguments: "},
        {{{"query", 5}}, "failed to parse tool arguments: "},
        {nullptr, "failed to parse tool arguments: "},
    };
    // Kept to show at the end that neither a refused query nor a missing catalogue activates a
    // tool.
    const auto before = f.store->activated("chat-1");
    for (const auto& c : bad) {
        auto reply = f.find("req-1", c.args);
        ASSERT_TRUE(reply.error) << c.args;
        EXPECT_EQ(reply.error->substr(0, c.message.size()), c.message) << c.args;
    }
    EXPECT_EQ(f.find("req-9", {{"query", "pdf"}}).error, "unknown req_id: req-9");
    f.mcp_up = false;
    // A new request is needed here: the catalogue of req-1 is already built and would still answer
    // with the pool down.
    f.open("req-2", "chat-1");
    EXPECT_EQ(f.find("req-2", {{"query", "pdf"}}).error, "tool catalog unavailable for req_id=req-2");
    EXPECT_EQ(f.store->activated("chat-1"), before);

    // The activation hook offers what the search activated from the next model call on.
    auto tool = [](std::string n) {
        return ka::DynamicTool(std::move(n), "", ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                               });
    };
    f.mcp_up = true;
    // A chat of its own, as the searches above have already activated tools for chat-1.
    f.open("req-h", "chat-h");
    f.store->bind_handle("req-h", {tool("shell_exec"), tool("tool_search"), tool("pdf_write"), tool("docx_write")},
                         {"shell_exec", "tool_search", "pdf_write", "docx_write"});
    ToolActiveHook hook("req-h", "chat-h", f.store, true);
    // Tells a hook that returns no patch from one whose patch sets no tool list, which gives an
    // empty list.
    auto offered = [&] {
        auto p = hook.patch();
        return p ? p->active_tools.value_or(std::vector<std::string>{}) : std::vector<std::string>{"(no patch)"};
    };
    EXPECT_EQ(offered(), (std::vector<std::string>{"shell_exec", "tool_search"}));
    EXPECT_EQ(f.find("req-h", {{"query", "docx"}}).text, "docx_write");
    // The activated tool follows the ones offered from the start; the list is not sorted as a
    // whole.
    EXPECT_EQ(offered(), (std::vector<std::string>{"shell_exec", "tool_search", "docx_write"}));

    // Stopping the request forgets its catalogue; the chat's next request sees new MCP tools.
    f.mcp_up = true;
    f.search->on_stop("req-1");
    f.mcp->tools = {{"mcp_fresh", "newly added"}};
    f.sessions->remove("req-1");
    f.open("req-3", "chat-1");
    EXPECT_EQ(f.find("req-3", {{"query", "fresh"}}).text, "mcp_fresh");
    // Found by the first request and still active after its stop, because activations are kept by
    // chat.
    EXPECT_TRUE(f.store->activated("chat-1").contains("pdf_read"));
}

// An offer made ahead serves the hook only while the catalogue, the server's
// names and the chat's activations are those it was made from.
TEST(ToolActivationStore, APreparedOfferServesOnlyWhileWhatItWasMadeFromStands) {
    SearchFixture f;
    auto tool = [](std::string n) {
        return ka::DynamicTool(std::move(n), "", ka::Value::parse("{}"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                               });
    };
    f.open("req-p", "chat-p");
    f.store->bind_handle("req-p", {tool("shell_exec"), tool("tool_search"), tool("pdf_write"), tool("docx_write")},
                         {"shell_exec", "tool_search", "pdf_write", "docx_write"});
    // Writes an offer as one string, the tool names joined by commas and then "|id:text" for each
    // document, so that two offers can be compared whole.
    auto text = [](const ToolActivationStore::Offer& o) {
        if (!o) return std::string("(none)");
        std::string s = fmt::format("{}", fmt::join(o->active_tools.value_or(std::vector<std::string>{}), ","));
        for (const auto& d : o->documents) s += "|" + d.id + ":" + d.text;
        return s;
    };
    // The reference: an offer made on the spot from the present state. Asking for the catalogue
    // builds it if there is none, so a call to this has a side effect on the store.
    auto fresh = [&] {
        return text(ToolActiveHook::offer_of(*f.store->catalog("req-p"), f.store->handle_names("req-p"),
                                             f.store->activated("chat-p")));
    };
    ToolActiveHook hook("req-p", "chat-p", f.store, true);
    // Counts the runs of the maker, which shows whether prepare_offer did any work.
    int made = 0;
    auto prepare = [&] {
        f.store->prepare_offer("req-p", "chat-p", [&](const auto& c, const auto& n, const auto& a) {
            ++made;
            return ToolActiveHook::offer_of(c, n, a);
        });
    };

    prepare();
    EXPECT_EQ(made, 0);  // no catalogue yet: nothing is made ahead
    EXPECT_FALSE(f.store->prepared_offer("req-p", "chat-p"));
    ASSERT_TRUE(f.store->catalog("req-p"));
    prepare();
    EXPECT_EQ(made, 1);
    ASSERT_TRUE(f.store->prepared_offer("req-p", "chat-p"));
    // There are two layers: the outer one says whether a valid offer is kept, the inner one is the
    // offer, which may itself be empty.
    EXPECT_EQ(text(*f.store->prepared_offer("req-p", "chat-p")), fresh());
    EXPECT_EQ(text(hook.patch()), fresh());
    // docx_write is not activated yet, so it can only come from the offer's documents. It also
    // makes sure that the comparisons above were not between two empty offers.
    EXPECT_NE(fresh().find("docx_write"), std::string::npos);
    // An offer is kept for the pair of request and chat, so the right request with another chat
    // finds none.
    EXPECT_FALSE(f.store->prepared_offer("req-p", "other-chat"));

    // A tool activated after: the kept offer is stale, the hook offers the tool.
    EXPECT_EQ(f.find("req-p", {{"query", "docx"}}).text, "docx_write");
    // The search has changed the chat's activations, one of the three things the offer was made
    // from.
    EXPECT_FALSE(f.store->prepared_offer("req-p", "chat-p"));
    EXPECT_EQ(text(hook.patch()), fresh());
    EXPECT_EQ(hook.patch()->active_tools, (std::vector<std::string>{"shell_exec", "tool_search", "docx_write"}));

    // A dropped catalogue, or the request forgotten, leaves none kept.
    prepare();
    ASSERT_TRUE(f.store->prepared_offer("req-p", "chat-p"));
    f.store->forget_catalog("req-p");
    EXPECT_FALSE(f.store->prepared_offer("req-p", "chat-p"));
    EXPECT_EQ(text(hook.patch()), fresh());  // a new catalogue, built by the hook
    // Works again only because the lines before have had the catalogue rebuilt.
    prepare();
    ASSERT_TRUE(f.store->prepared_offer("req-p", "chat-p"));
    f.store->forget_req("req-p");
    EXPECT_FALSE(f.store->prepared_offer("req-p", "chat-p"));
}

// ---- the registry's request bracket

TEST(ToolManager, CancelsBackgroundWorkOnlyOfACancelledRequest) {
    // The registry gives the manager the same session cache the test gets, so a cancel made here
    // is visible to it.
    AppRegistry app;
    auto sessions = app.require<ChatSessionCacheManager>();
    auto manager = app.require<ToolManager>();
    std::vector<std::string> cancelled;
    manager->add_request_cancel([&](const std::string& req) { cancelled.push_back(req); });
    SearchFixture f;
    // From here on open() puts its requests into the registry's cache, the one the manager looks
    // at.
    f.sessions = sessions;
    f.open("req-1", "chat-1");
    f.open("req-2", "chat-1");
    // Neither a request that ends without being cancelled nor one that was never opened may reach
    // the callback.
    manager->on_stop("req-1");
    manager->on_stop("req-9");
    EXPECT_TRUE(cancelled.empty());
    // Has to come before on_stop, which decides by the state the request is in at that moment.
    sessions->cancel("req-2");
    manager->on_stop("req-2");
    EXPECT_EQ(cancelled, std::vector<std::string>{"req-2"});
}

// ---- the done push

TEST(ToolCallDonePush, StatusFromTextAndUnknownRequests) {
    struct Case {
        std::string text;
        std::int16_t status;
    };
    // The status is read from the start of the text: "exit_code=killed" may have more behind it,
    // but "exit_code=kill" is not enough and falls to 2, like other text and the empty one.
    for (const auto& c : {Case{"exit_code=cancelled", 5}, Case{"exit_code=killed and more", 3},
                          Case{"exit_code=kill", 2}, Case{"anything", 2}, Case{"", 2}}) {
        EXPECT_EQ(ToolCallDonePush::status_of_text(c.text), c.status) << c.text;
    }
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    // The cache has no sessions in it, so req-x is unknown to both pushes.
    ToolCallDonePush push(nullptr, sessions);
    ToolSupervisePush supervise(nullptr, sessions);
    LogCapture log;
    const auto run = run_context("req-x", "chat-1");
    // Neither push may throw for an unknown request. The log is the only trace left, and each of
    // the two messages is expected once over both calls.
    push.push_tool_call_done_event(*run, "call-1", "done");
    supervise.push_tool_supervise_event(*run, "call-1", "shell_exec", 1, ShellSuperviseDecision{});
    EXPECT_EQ(log.count("[ai] 标记工具完成失败 req_id=req-x call_id=call-1"), 1u);
    EXPECT_EQ(log.count("[ai] 未知 req_id: req-x"), 1u);
}

}  // namespace
}  // namespace velmora::test
