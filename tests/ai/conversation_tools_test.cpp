// The to-do list over a real session cache and the log reader over a real
// logs folder: what the model reads back for good and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/conversation/tool_log_list.hpp"
#include "ai/tools/conversation/tool_todo_write.hpp"
#include "ai/tools/tool_manager.hpp"
#include "support/async.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace conversation_tools_test {

// One of the two fields carries the answer: a failed call leaves text empty, a successful one
// leaves error unset.
struct Reply {
    std::optional<std::string> error;  // what the model reads of a failure
    std::string text;
};

// Runs the tool to completion and takes the first content part meant for the model. out.error only
// decides which field that text goes to, so an expected error here is the full sentence shown to
// the model, including its "the tool failed: " prefix. A first part that is not text makes
// std::get throw, which fails the test.
Reply call(const ka::DynamicTool& tool, const std::string& args, ka::ToolContext& ctx) {
    auto out = run_async(tool.execute(args, ctx));
    Reply r;
    const auto& c = out.model_content();
    const std::string shown = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
    if (out.error) r.error = shown;
    else r.text = shown;
    return r;
}

// Only the chat id varies between entries; the other constructor arguments are fixed filler that
// these tests do not check.
std::shared_ptr<ChatSessionCacheEntry> entry_for(std::string chat_id) {
    auto ctx = std::make_shared<ReqChatContext>();
    ctx->ai_chat_id = std::move(chat_id);
    entity::ai_provide::Model row;
    row.id = "main";
    return std::make_shared<ChatSessionCacheEntry>("", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                                   std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx,
                                                   ToolList{}, CancellationToken{});
}

njson todos(const std::vector<std::pair<std::string, std::string>>& items) {
    njson list = njson::array();
    for (const auto& [content, status] : items) list.push_back({{"content", content}, {"status", status}});
    return {{"todos", list}};
}

// The steps share one session and depend on their order: an accepted list is stored, refused calls
// must leave it alone, and a later accepted list replaces it.
TEST(ToolTodoWrite, KeepsTheLastAcceptedListAsTheRequestsSnapshot) {
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    // The key must equal the request id given to run_context below, since the snapshot is looked
    // up by that id. The request "gone" further down has no entry and so keeps nothing.
    sessions->insert("r1", entry_for("c1"));
    const auto tool = ToolTodoWrite(std::make_shared<ToolManager>(), sessions).as_kiln_tool(nullptr);
    ka::ToolContext ctx;
    ctx.insert(run_context("r1", "c1"));

    const auto first = call(tool, todos({{"a", "pending"}, {"b", "in_progress"}, {"c", "completed"}}).dump(), ctx);
    const std::string rendered = "任务清单已更新：\n1. [pending] a\n2. [in_progress] b\n3. [completed] c";
    EXPECT_EQ(first.text, rendered);
    EXPECT_EQ(sessions->todo_snapshot("r1"), rendered);

    // Fifty sits exactly on the limit and is accepted later; one more item is refused. All fifty
    // are in_progress, so several items may hold that status at once.
    std::vector<std::pair<std::string, std::string>> fifty(50, {"step", "in_progress"});
    auto fifty_one = fifty;
    fifty_one.emplace_back("more", "pending");
    struct Case {
        std::string args;
        std::string error;
    };
    // Statuses are compared exactly: a capital letter or a trailing space is enough to refuse one.
    // In the last case the first item has blank content and the second a bad status, and the
    // answer names the content, so the first bad item decides the error.
    const Case refused[] = {
        {todos({}).dump(), "todos is empty"},
        {todos(fifty_one).dump(), "too many todos: 51 exceeds limit 50"},
        {todos({{"a", "Pending"}}).dump(), "invalid todo status: Pending"},
        {todos({{"a", "done"}}).dump(), "invalid todo status: done"},
        {todos({{"a", "pending "}}).dump(), "invalid todo status: pending "},
        {todos({{"  ", "pending"}, {"b", "bogus"}}).dump(), "todo content is empty"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(call(tool, c.args, ctx).error, "the tool failed: " + c.error) << c.args;
    }
    // These are valid JSON of the wrong shape: no object, no status, and a number as status. They
    // fail while the arguments are read, hence a different prefix from the refusals above. Only
    // the prefix is compared, because the parser's own detail follows it.
    for (const auto* bad : {"null", R"({"todos":[{"content":"a"}]})", R"({"todos":[{"content":"a","status":1}]})"}) {
        const auto r = call(tool, bad, ctx);
        // This has to be an ASSERT, as the next line dereferences the optional.
        ASSERT_TRUE(r.error) << bad;
        EXPECT_EQ(r.error->rfind("failed to parse tool arguments: ", 0), 0u) << *r.error;
    }
    EXPECT_EQ(sessions->todo_snapshot("r1"), rendered) << "a refused call keeps the earlier list";

    // The new list replaces the three earlier items instead of adding to them: the snapshot equals
    // this reply alone. Finding item 50 shows that the rendering is not cut short.
    const auto many = call(tool, todos(fifty).dump(), ctx);
    EXPECT_FALSE(many.error);
    EXPECT_EQ(sessions->todo_snapshot("r1"), many.text);
    EXPECT_NE(many.text.find("\n50. [in_progress] step"), std::string::npos);

    // Outside a running request the list is still shown, and nothing is kept.
    ka::ToolContext bare;
    // This context holds no run context at all. The reply also shows that content is trimmed, " x
    // " becoming "x", while a status is not.
    EXPECT_EQ(call(tool, todos({{" x ", "cancelled"}}).dump(), bare).text, "任务清单已更新：\n1. [cancelled] x");
    // Here the context does name a request, but the cache has no entry for it. The call still
    // succeeds and must not create a snapshot.
    ka::ToolContext ended;
    ended.insert(run_context("gone", "c1"));
    EXPECT_FALSE(call(tool, todos({{"x", "pending"}}).dump(), ended).error);
    EXPECT_EQ(sessions->todo_snapshot("gone"), std::nullopt);
}

// A data directory with a logs folder the test fills.
struct LogData {
    // The order of the members matters: env and logs are both initialised from tmp.path, so tmp
    // has to be declared first.
    ScratchDir tmp;
    EnvVar env{"VELMORA_DATA_DIR", tmp.path.string()};
    fs::path logs = tmp.path / "logs";
    // The folder is made on the first write, so a fresh LogData has no logs folder. Binary mode
    // keeps "\r\n" and invalid bytes as given, and the temporary stream closes at the end of its
    // statement, so the text is on disk before the tool reads it.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories(logs);
        std::ofstream(logs / name, std::ios::binary) << text;
    }
};

// Folds both outcomes into one string, so a case can compare either with a single expectation;
// failures are told apart by their prefix. Each call gets a new, empty context, as the log reader
// needs no request.
std::string run_log(const ka::DynamicTool& tool, const njson& args) {
    ka::ToolContext ctx;
    const auto r = call(tool, args.dump(), ctx);
    return r.error ? *r.error : r.text;
}

TEST(ToolLogList, ListsDailyFilesAndPagesMatchingLinesNewestFirst) {
    LogData data;
    const auto tool = ToolLogList(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    // Nothing has been written yet, so the logs folder does not exist. That counts as an empty
    // listing and not as an error.
    EXPECT_EQ(run_log(tool, njson::object()),
              R"({"prefixes":[],"offset":0,"total":0,"rows":[],"page_size":10,"page_number":0})");
    // Offset 0 is accepted on an empty result, but 1 is already past the end.
    EXPECT_EQ(run_log(tool, {{"offset", 1}}), "the tool failed: offset past end of log matches, total lines=0");

    std::string day;
    // Step i carries the second 10 + i, so step 15 is stamped 10:00:25. These lines end in "\r\n"
    // and the later ones in "\n"; the rows read back must contain neither.
    for (int i = 1; i <= 30; ++i) {
        day += "[2026-12-28 10:00:" + std::to_string(10 + i) + ".000] [velmora] [info] [ai] step " +
               std::to_string(i) + "\r\n";
    }
    // The leading newline makes an empty line, which is not counted: 30 steps and three more lines
    // give the total of 33 expected below.
    day += "\n[2026-12-28 11:00:00.000] [velmora] [warn] [mcp] AI FAIL at once\n";
    day += "[2026-12-28 11:00:01.000] [velmora] [info] [system] 退出收尾完成.\n";
    // Neither bracket counts as a tag, one for its underscore and the other for its capital
    // letter, so this line adds nothing to the prefixes.
    day += "[2026-12-28 11:00:02.000] [velmora] [info] [a_b] [Up] no tag here\n";
    data.write("velmora_2026-12-28.log", day);
    data.write("velmora_2026-12-27.log", "[ai] older\n");
    data.write("velmora.txt", "not a log\n");
    data.write("other.log", "not ours\n");
    data.write("velmora_bad.log", "ok\n\xff\xfe\n");
    // A folder and a symbolic link whose names fit the log pattern. Both must stay out of the
    // listing and be refused when asked for by name.
    fs::create_directories(data.logs / "velmora_x.log");
    fs::create_symlink(data.tmp.path / "app.db", data.logs / "velmora_link.log");
    std::ofstream(data.tmp.path / "app.db") << "secret\n";

    // Names sort in descending order, which puts the newest date first among the dated files;
    // "velmora_bad.log" leads because "b" sorts after "2".
    EXPECT_EQ(run_log(tool, njson::object()),
              R"({"prefixes":[],"offset":0,"total":3,"rows":["velmora_bad.log","velmora_2026-12-28.log","velmora_2026-12-27.log"],"page_size":10,"page_number":0})");
    // Without a file, the keyword filters the file names and not their content.
    EXPECT_EQ(run_log(tool, {{"keyword", "12-27"}}),
              R"({"prefixes":[],"offset":0,"total":1,"rows":["velmora_2026-12-27.log"],"page_size":10,"page_number":0})");

    // The file name is trimmed before it is checked. The page holds two rows, while the total
    // still counts all 33 lines.
    const njson read = njson::parse(run_log(tool, {{"file", " velmora_2026-12-28.log "}, {"topn", 2}}));
    // The tags come sorted and from the whole file: [ai] and [mcp] appear on neither of the two
    // rows returned.
    EXPECT_EQ(read["prefixes"], (njson{"[ai]", "[mcp]", "[system]"}));
    EXPECT_EQ(read["total"], 33);
    EXPECT_EQ(read["rows"], (njson{"[2026-12-28 11:00:02.000] [velmora] [info] [a_b] [Up] no tag here",
                                   "[2026-12-28 11:00:01.000] [velmora] [info] [system] 退出收尾完成."}));
    // The matched line has no "[ai]" in brackets and spells FAIL in capitals, so the keyword is
    // not compared as one literal string. The step lines carry [ai] but no "fail", which keeps the
    // total at 1.
    const njson hit = njson::parse(run_log(tool, {{"file", "velmora_2026-12-28.log"}, {"keyword", "[AI] fail"}}));
    EXPECT_EQ(hit["total"], 1);
    EXPECT_EQ(hit["rows"], (njson{"[2026-12-28 11:00:00.000] [velmora] [warn] [mcp] AI FAIL at once"}));
    EXPECT_EQ(hit["prefixes"], read["prefixes"]) << "tags come from every line";
    // Newest first, step 30 is match 0, so offset 15 lands on step 15 and the page runs down to
    // step 6. The page number is 15 / 10, rounded down to 1.
    const njson page = njson::parse(run_log(tool, {{"file", "velmora_2026-12-28.log"}, {"keyword", "step"}, {"offset", 15}}));
    EXPECT_EQ(page["page_number"], 1);
    EXPECT_EQ(page["total"], 30);
    ASSERT_EQ(page["rows"].size(), 10u);
    EXPECT_EQ(page["rows"][0], "[2026-12-28 10:00:25.000] [velmora] [info] [ai] step 15");
    // Too large a topn is lowered to 100, whereas 0 is refused in the cases below.
    EXPECT_EQ(njson::parse(run_log(tool, {{"file", "velmora_2026-12-28.log"}, {"topn", 500}}))["page_size"], 100);

    const std::string bad = (data.logs / "velmora_bad.log").string();
    struct Case {
        njson args;
        std::string answer;
    };
    // Names of the wrong form are called invalid. Names of the right form that lead to nothing, a
    // folder or a link are reported as not found, so the answer does not tell these apart. One
    // invalid byte sequence fails the whole file even though its first line is fine. The last case
    // shows that an offset equal to the total is already past the end.
    const Case refused[] = {
        {{{"topn", 0}}, "topn is 0"},
        {{{"file", "../app.db"}}, "file is invalid: ../app.db"},
        {{{"file", "logs/velmora_1.log"}}, "file is invalid: logs/velmora_1.log"},
        {{{"file", "velmora..log"}}, "file is invalid: velmora..log"},
        {{{"file", "velmora.txt"}}, "file is invalid: velmora.txt"},
        {{{"file", "velmora_2020-01-01.log"}}, "log file not found: velmora_2020-01-01.log"},
        {{{"file", "velmora_x.log"}}, "log file not found: velmora_x.log"},
        {{{"file", "velmora_link.log"}}, "log file not found: velmora_link.log"},
        {{{"file", "velmora_bad.log"}}, "file is not valid UTF-8: " + bad},
        {{{"file", "velmora_2026-12-27.log"}, {"offset", 1}}, "offset past end of log matches, total lines=1"},
    };
    for (const auto& c : refused) EXPECT_EQ(run_log(tool, c.args), "the tool failed: " + c.answer) << c.args;
    ka::ToolContext ctx;
    EXPECT_EQ(call(tool, R"({"offset":-1})", ctx).error.value_or("").rfind("failed to parse tool arguments: ", 0), 0u);
}

TEST(ToolLogList, RefusesALogsPathThatIsNoFolderAndAMissingDataDirectory) {
    LogData data;
    // Creates a regular file where the folder would be. LogData::write is not used, since it would
    // make the folder.
    std::ofstream(data.logs) << "a file";
    const auto tool = ToolLogList(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    EXPECT_EQ(run_log(tool, njson::object()), "the tool failed: not a directory: " + data.logs.string());
    // The same tool object now gives a different answer, so the variable is read on each call and
    // not once at construction.
    EnvVar unset{"VELMORA_DATA_DIR", std::nullopt};
    EXPECT_EQ(run_log(tool, njson::object()), "the tool failed: VELMORA_DATA_DIR not set");
}

// The reader takes the file in blocks and matches ASCII lines without lowering
// them; a plain line-by-line reading of the same file must give the same page.
TEST(ToolLogList, ReadsInBlocksAsALineByLineReadingDoes) {
    LogData data;
    // The seed is fixed and the standard defines what mt19937 yields, so each run builds the same
    // text and a failure can be repeated.
    std::mt19937 rng(5);
    // The pieces mix plain ASCII, letters whose lower case lies outside ASCII, near misses such as
    // "time out", and a bare "\r" that can fall inside a line.
    const char* pieces[] = {"[ai] ", "[ssh] ", "Timeout", "TIMEOUT ", "time out", " fail", "FAIL", "é", "É",
                            "\xe2\x84\xaa",  // KELVIN SIGN, lower case "k"
                            "中文", "x", "k", "[info] ", "] ", "\r"};
    std::string text;
    // The text grows to at least 3 MiB, so lines of many lengths fall across block borders.
    while (text.size() < (3u << 20)) {
        std::string line = rng() % 2 ? "[2026-12-28 10:00:00.000] [velmora] [info] " : "";
        for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) line += pieces[rng() % std::size(pieces)];
        text += line + (rng() % 4 ? "\n" : "\r\n");
        if (rng() % 20 == 0) text += "\n";
    }
    text += std::string(3u << 19, 'q') + " timeout\n";  // longer than a block
    // There is no newline at the end, so the last line must be picked up from what remains when
    // the file ends.
    text += "[ai] the last line Timeout";
    data.write("velmora_2026-12-28.log", text);
    const fs::path file = data.logs / "velmora_2026-12-28.log";

    // The words are already in lower case. The empty list selects every line that is not empty,
    // and "k" must be found in the KELVIN SIGN too.
    const std::vector<std::vector<std::string>> keywords = {{}, {"timeout"}, {"[ai]", "fail"}, {"é"}, {"k"}, {"[velmora]", "k"}};
    for (const auto& words : keywords) {
        SCOPED_TRACE(::testing::PrintToString(words));
        std::vector<std::string> rows;
        std::set<std::string> tags;
        std::istringstream in(text);
        // The expected result is built from the tool's own per-line functions, so this checks that
        // read_file agrees with them in splitting, order and paging. Only one "\r" is removed, so
        // a line that had two keeps the first.
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            // Tags are collected before the keyword filter, as read_file reports them for all
            // lines. The set sorts them and drops repeats.
            if (auto tag = ToolLogList::extract_prefix(line)) tags.insert(*tag);
            if (ToolLogList::line_matches(line, words)) rows.push_back(line);
        }
        std::reverse(rows.begin(), rows.end());
        ASSERT_GT(rows.size(), 40u);
        // Offset 37 is no multiple of the page size, so the page must start at the exact match and
        // not at a page border. Total and tags must stay the same for both offsets.
        for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{37}}) {
            const auto out = ToolLogList::read_file(file, words, offset, 10);
            EXPECT_EQ(out.total, rows.size());
            EXPECT_EQ(out.prefixes, std::vector<std::string>(tags.begin(), tags.end()));
            EXPECT_EQ(out.rows, std::vector<std::string>(rows.begin() + offset, rows.begin() + offset + 10));
        }
    }
}

TEST(ToolLogList, TagsAreTheFirstLowerCaseRunAfterTheLoggersFields) {
    struct Case {
        const char* line;
        std::optional<std::string> tag;
    };
    // A tag may hold lower-case letters, digits and hyphens, and keeps its brackets. In "[Up] [x]y
    // [ok]" the first is skipped for its capital and the second because text follows the bracket
    // directly, which leaves [ok]. [velmora] and [info] are passed over as logger fields after a
    // timestamp, yet a line without that header may start with its tag.
    const Case cases[] = {
        {"[2026-12-28 10:00:00.000] [velmora] [info] [ai] x", "[ai]"},
        {"[2026-12-28 10:00:00.000] [velmora] [info] plain", std::nullopt},
        {"[ssh] ssh [1.2.3.4:22] 连接成功", "[ssh]"},
        {"[a_b] then [web-2]", "[web-2]"},
        {"[Up] [x]y [ok]", "[ok]"},
        {"tail [end]", "[end]"},
        {"[] [", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ToolLogList::extract_prefix(c.line), c.tag) << c.line;
}

}  // namespace
}  // namespace velmora::test
