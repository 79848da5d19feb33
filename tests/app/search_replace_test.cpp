// "search_replace" over real files, the real approval gate, session cache
// and app.db: planning refuses bad batches before anything is written or
// asked, one question per call, one atomic write per file, the change rows
// and the project rule document handed to the running chat.
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>

#include "ai/service/service_ai_file_change.hpp"
#include "ai/tools/files/tool_search_replace.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tool_support.hpp"
#include "approval_fixture.hpp"
#include "base/dao/dao_ai_file_change.hpp"

namespace velmora::test {
namespace search_replace_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) { return read_file(p); }

struct Reply {
    std::optional<std::string> error;
    std::string text;
    std::vector<std::pair<std::string, std::string>> items;  // title, text
};

class SearchReplaceTool : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        data_dir.emplace("VELMORA_DATA_DIR", dir.string());
        work = fs::path(tmp.path) / "work";
        fs::create_directories(work);
        manager = std::make_shared<ToolManager>();
        changes = std::make_shared<AiFileChangeService>(ws, started<AiFileChangeDao>(), manager, sessions);
        tool.emplace(ToolSearchReplace(manager, gate, changes, sessions).as_kiln_tool(nullptr));
    }

    // The call running; `call_id` is set as the run's hook would.
    std::future<Reply> launch(std::shared_ptr<AiRunContext> ctx, json args, std::string call_id) {
        if (!call_id.empty()) args["__internal_call_id"] = call_id;
        auto t = *tool;
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [t, ctx, text = args.dump()]() -> boost::asio::awaitable<Reply> {
                ka::ToolContext tc;
                tc.insert(RunContextRef(ctx));
                auto out = co_await t.execute(text, tc);
                Reply r;
                if (out.error) r.error = out.error->message();
                const auto& c = out.model_content();
                r.text = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
                if (const auto* items = tc.dispatch_result.get<WrapItems>()) {
                    for (const auto& i : *items) r.items.emplace_back(i.title.value_or(""), i.text);
                }
                co_return r;
            },
            boost::asio::use_future);
    }
    Reply edit(std::shared_ptr<AiRunContext> ctx, json args) {
        auto f = launch(std::move(ctx), std::move(args), "call-" + std::to_string(++calls));
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    }
    std::string rows(const std::string& where = "1") { return count("ai_file_change", where); }
    std::string p(const std::string& name) const { return (work / name).string(); }

    ScratchDir tmp;
    std::optional<EnvVar> data_dir;
    fs::path work;
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<AiFileChangeService> changes;
    std::optional<ka::DynamicTool> tool;
    int calls = 0;
};

TEST_F(SearchReplaceTool, BadBatchesFailInPlanningAndLeaveEveryFileAsItWas) {
    auto ctx = open("r1", ConfirmMode::Silent);
    for (int i = 1; i <= 5; ++i) write_file(work / fmt::format("f{}.txt", i), fmt::format("one {}\ntwo {}\n", i, i));
    write_file(work / "latin1.txt", "caf\xe9\n");
    write_file(work / "big.txt", std::string(2097153, 'a'));
    write_file(work / ".git" / "config", "x\n");
    write_file(dir / "notes.txt", "data\n");
    write_file(work / "twice.txt", "a\nb\nfoo\nfoo\n");
    fs::create_directories(work / "folder");
    auto five = [&](json third) {
        json edits = json::array();
        for (int i = 1; i <= 5; ++i) {
            edits.push_back({{"path", fmt::format("f{}.txt", i)}, {"old_string", fmt::format("one {}", i)}, {"new_string", "ONE"}});
        }
        edits[2] = std::move(third);
        return json{{"root", work.string()}, {"edits", edits}};
    };
    json many = json::array();
    for (int i = 0; i < 21; ++i) many.push_back({{"path", "/nonexistent/never-read"}, {"old_string", "a"}, {"new_string", "b"}});
    const std::string f3 = p("f3.txt");
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"edits", many}}, "too many edits: 21 exceeds 20"},
        {{{"edits", {{{"path", p("f1.txt")}, {"old_string", "a"}, {"new_string", "b"}}, {{"old_string", "a"}, {"new_string", "b"}}}}},
         "search_replace: edits[1] 缺 path。每项写自己的 path, 或者整批都改同一个文件时在顶层传一次 path"},
        {{{"path", p("f1.txt")}, {"old_string", "one"}}, "search_replace: 缺 new_string"},
        {{{"old_string", "one"}, {"new_string", "x"}}, "search_replace: 单处改动要传 path, 多处改动传 edits=[...]"},
        {{{"path", "~/notes.txt"}, {"new_string", "x"}}, "path must be absolute, ~ is not expanded: ~/notes.txt"},
        {{{"path", "a.txt"}, {"root", "rel"}, {"new_string", "x"}}, "root must be absolute: rel"},
        {{{"path", f3}, {"old_string", "a\r\nb"}, {"new_string", "a\nb"}}, "new_string must differ from old_string: " + f3},
        {{{"path", p("new.txt")}, {"old_string", ""}, {"new_string", ""}}, "new_string must differ from old_string: " + p("new.txt")},
        {{{"path", p("latin1.txt")}, {"old_string", "caf"}, {"new_string", "x"}},
         "file is not valid UTF-8, only UTF-8 is supported: " + p("latin1.txt")},
        {{{"path", p("big.txt")}, {"old_string", "a"}, {"new_string", "b"}}, "file too large (max 2097152 bytes): " + p("big.txt")},
        {{{"path", p("folder")}, {"old_string", "a"}, {"new_string", "b"}}, "not a file: " + p("folder")},
        {{{"path", p("missing.txt")}, {"old_string", "a"}, {"new_string", "b"}}, "file not found: " + p("missing.txt")},
        {{{"path", p("twice.txt")}, {"old_string", "foo"}, {"new_string", "b"}},
         "old_string matched 2 times in " + p("twice.txt") + " (lines 3, 4); make it unique or set replace_all=true"},
        {five({{"path", "f3.txt"}, {"old_string", "three 3"}, {"new_string", "x"}}),
         "old_string not found in " + f3 + "; re-run file_read to get the current content and retry"},
        // The files are read side by side, but the first failing edit in order names the error.
        {[&] {
             auto a = five({{"path", "f3.txt"}, {"old_string", "three 3"}, {"new_string", "x"}});
             a["edits"][4] = {{"path", "latin1.txt"}, {"old_string", "caf"}, {"new_string", "x"}};
             return a;
         }(),
         "old_string not found in " + f3 + "; re-run file_read to get the current content and retry"},
        {five({{"path", ".git/config"}, {"old_string", "x"}, {"new_string", "y"}}),
         "refusing to write inside protected path: " + p(".git/config") + " (path is inside a .git directory)"},
        {five({{"path", (dir / "notes.txt").string()}, {"old_string", "data"}, {"new_string", "y"}}),
         "refusing to write inside protected path: " + (dir / "notes.txt").string() +
             " (path is inside the application data directory)"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args.dump().substr(0, 300));
        const auto r = edit(ctx, args);
        EXPECT_EQ(r.error, message);
        EXPECT_EQ(r.text, "the tool failed: " + message);
        EXPECT_TRUE(r.items.empty());
    }
    const auto r = launch(ctx, {{"path", p("f1.txt")}, {"old_string", "one"}, {"new_string", "x"}}, "").get();
    EXPECT_EQ(r.error, "internal_call_id of the tool call is missing");
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(slurp(work / fmt::format("f{}.txt", i)), fmt::format("one {}\ntwo {}\n", i, i));
    EXPECT_EQ(slurp(dir / "notes.txt"), "data\n");
    EXPECT_FALSE(fs::exists(work / "new.txt"));
    EXPECT_EQ(rows(), "0");
}

TEST_F(SearchReplaceTool, ABatchWritesEachFileOnceAndRecordsIt) {
    auto ctx = open("r1", ConfirmMode::Silent);
    write_file(work / "a.txt", "alpha\r\nbeta\r\n");
    write_file(work / "run.sh", "#!/bin/sh\necho old\n");
    fs::permissions(work / "run.sh", fs::perms(0755));
    write_file(work / "target.txt", "through the link\n");
    fs::create_symlink(work / "target.txt", work / "link.txt");
    write_file(work / "whole.txt", "before\n");
    write_file(work / "proj" / "AGENTS.md", "rules of the project\n");
    const std::string deep = (work / "proj" / "src" / "core" / "x.cpp").string();
    write_file(deep, "int x = 1;\n");
    const json edits = {
        {{"path", "a.txt"}, {"old_string", "alpha\nbeta"}, {"new_string", "gamma\nbeta"}},
        {{"path", "run.sh"}, {"old_string", "old"}, {"new_string", "new"}},
        {{"path", "./a.txt"}, {"old_string", "gamma"}, {"new_string", "delta"}, {"start_line", 99}},
        {{"path", "link.txt"}, {"old_string", "link"}, {"new_string", "copy"}},
        {{"path", "made/deep/n.txt"}, {"old_string", ""}, {"new_string", "fresh\n"}},
        {{"path", "made/deep/n.txt"}, {"old_string", "fresh"}, {"new_string", "fresher"}},
        {{"path", "whole.txt"}, {"old_string", ""}, {"new_string", "after\n"}},
        {{"path", deep}, {"old_string", "1"}, {"new_string", "2"}},
    };
    const auto r = edit(ctx, {{"root", work.string()}, {"edits", edits}});
    ASSERT_FALSE(r.error) << *r.error;
    const std::string root = work.string();
    const std::vector<std::pair<std::string, std::string>> want = {
        {"===== " + root + "/a.txt =====", "replaced 2 occurrence(s) in " + root + "/a.txt"},
        {"===== " + root + "/run.sh =====", "replaced 1 occurrence(s) in " + root + "/run.sh"},
        {"===== " + root + "/link.txt =====", "replaced 1 occurrence(s) in " + root + "/link.txt"},
        {"===== " + root + "/made/deep/n.txt =====", "created file " + root + "/made/deep/n.txt"},
        {"===== " + root + "/whole.txt =====", "overwrote " + root + "/whole.txt"},
        {"===== " + deep + " =====", "replaced 1 occurrence(s) in " + deep},
    };
    EXPECT_EQ(r.items, want);
    EXPECT_EQ(slurp(work / "a.txt"), "delta\r\nbeta\r\n");
    EXPECT_EQ(slurp(work / "run.sh"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(fs::status(work / "run.sh").permissions() & fs::perms::mask, fs::perms(0755));
    EXPECT_FALSE(fs::is_symlink(work / "link.txt"));
    EXPECT_EQ(slurp(work / "link.txt"), "through the copy\n");
    EXPECT_EQ(slurp(work / "target.txt"), "through the link\n");
    EXPECT_EQ(slurp(work / "made/deep/n.txt"), "fresher\n");
    EXPECT_EQ(slurp(work / "whole.txt"), "after\n");
    EXPECT_EQ(slurp(deep), "int x = 2;\n");
    for (const auto& e : fs::directory_iterator(work)) {
        EXPECT_EQ(e.path().string().find("velmix-tmp"), std::string::npos) << e.path();
    }
    // One row per file; a created file has no text before.
    EXPECT_EQ(rows(), "6");
    EXPECT_EQ(rows("path = '" + root + "/whole.txt' AND before_text = 'before\n' AND after_text = 'after\n' AND chat_id = 'chat-1'"), "1");
    EXPECT_EQ(rows("path = '" + root + "/made/deep/n.txt' AND before_text IS NULL AND device_id IS NULL"), "1");
    EXPECT_EQ(rows("path = '" + root + "/a.txt' AND before_text = 'alpha\r\nbeta\r\n' AND state = 0"), "1");
    const auto changed = sessions->changed_paths("r1");
    EXPECT_EQ(changed.size(), 6u);
    // The nearest project rules join the chat, once, under their path.
    const auto docs = sessions->agents_docs("r1");
    const std::string rules_path = (work / "proj" / "AGENTS.md").string();
    EXPECT_TRUE(std::any_of(docs.begin(), docs.end(), [&](const auto& d) {
        return d.first == rules_path && d.second == "rules of the project\n";
    }));
    EXPECT_TRUE(client->wait([](const json& l) { return l.contains("msg") && l["msg"]["type"] == 97; }))
        << "the change list is told to reload";
}

TEST_F(SearchReplaceTool, TheSingleFormEqualsAOneEntryBatchAndLongRulesAreCut) {
    auto ctx = open("r1", ConfirmMode::Silent);
    std::string rules(40000, 'r');
    write_file(work / "AGENTS.md", rules);
    write_file(work / "s.txt", "x y x\n");
    const auto single = edit(ctx, {{"path", p("s.txt")}, {"old_string", "x"}, {"new_string", "z"}, {"replace_all", true}});
    ASSERT_FALSE(single.error) << *single.error;
    EXPECT_EQ(single.items.at(0).second, "replaced 2 occurrence(s) in " + p("s.txt"));
    // The top-level texts are ignored beside `edits`; the top-level path fills edits without one.
    const auto batch = edit(ctx, {{"path", p("s.txt")}, {"old_string", "nope"}, {"new_string", "n"}, {"replace_all", true},
                                  {"edits", {{{"old_string", "z y"}, {"new_string", "w y"}}}}});
    ASSERT_FALSE(batch.error) << *batch.error;
    EXPECT_EQ(batch.items.at(0).second, "replaced 1 occurrence(s) in " + p("s.txt"));
    EXPECT_EQ(slurp(work / "s.txt"), "w y z\n");
    const auto docs = sessions->agents_docs("r1");
    ASSERT_FALSE(docs.empty());
    EXPECT_EQ(docs.front().second, std::string(32768, 'r') + "\n…（内容过长已截断）");
}

TEST_F(SearchReplaceTool, OneQuestionPerCallAndARefusalWritesNothing) {
    auto ctx = open("r1", ConfirmMode::Manual);
    write_file(work / "q.txt", "l1\nl2\nl3 target\n");
    write_file(work / "r.txt", "keep\n");
    const json args = {{"root", work.string()},
                       {"edits", {{{"path", "q.txt"}, {"old_string", "target"}, {"new_string", "hit"}, {"start_line", 1}},
                                  {{"path", "r.txt"}, {"old_string", "keep"}, {"new_string", "kept"}}}}};
    auto refused = launch(ctx, args, "call-no");
    ASSERT_TRUE(asked("call-no"));
    ASSERT_EQ(answer("call-no", AgentAnswerCode::Reject), "ok");
    const auto no = refused.get();
    EXPECT_EQ(no.error, "tool denied: user rejected this operation");
    EXPECT_EQ(no.text, "tool denied: user rejected this operation");
    EXPECT_EQ(slurp(work / "q.txt"), "l1\nl2\nl3 target\n");
    EXPECT_EQ(slurp(work / "r.txt"), "keep\n");
    EXPECT_EQ(rows(), "0");
    const auto questions = settled("call-no", 2);
    ASSERT_EQ(questions.size(), 2u) << "one question and its answer";
    const json asked_args = questions[0]["event"]["args"];
    EXPECT_EQ(asked_args["edits"][0]["start_line"], 3) << asked_args.dump();
    EXPECT_EQ(asked_args["edits"][1]["start_line"], 1) << asked_args.dump();
    EXPECT_FALSE(asked_args.contains("__internal_call_id")) << asked_args.dump();

    auto allowed = launch(ctx, args, "call-yes");
    ASSERT_TRUE(asked("call-yes"));
    ASSERT_EQ(answer("call-yes", AgentAnswerCode::Allow), "ok");
    const auto yes = allowed.get();
    ASSERT_FALSE(yes.error) << *yes.error;
    EXPECT_EQ(slurp(work / "q.txt"), "l1\nl2\nl3 hit\n");
    EXPECT_EQ(rows(), "2");
}

TEST_F(SearchReplaceTool, AChangeDuringTheQuestionIsNotOverwritten) {
    auto ctx = open("r1", ConfirmMode::Manual);
    write_file(work / "a.txt", "first\n");
    write_file(work / "b.txt", "second\n");
    const json args = {{"root", work.string()},
                       {"edits", {{{"path", "a.txt"}, {"old_string", "first"}, {"new_string", "1st"}},
                                  {{"path", "b.txt"}, {"old_string", "second"}, {"new_string", "2nd"}}}}};
    auto pending = launch(ctx, args, "call-race");
    ASSERT_TRUE(asked("call-race"));
    write_file(work / "b.txt", "someone else\n");
    ASSERT_EQ(answer("call-race", AgentAnswerCode::Allow), "ok");
    const auto r = pending.get();
    EXPECT_EQ(r.error, "file changed since it was read: " + p("b.txt") + "; re-run file_read and retry");
    EXPECT_EQ(slurp(work / "a.txt"), "1st\n") << "earlier files stay written";
    EXPECT_EQ(slurp(work / "b.txt"), "someone else\n");
    EXPECT_EQ(rows(), "1");
    EXPECT_EQ(rows("path = '" + p("a.txt") + "' AND after_text = '1st\n'"), "1") << "recorded before the error returns";
}

TEST_F(SearchReplaceTool, AFailedWriteKeepsTheOldContentAndReleasesTheLock) {
    auto ctx = open("r1", ConfirmMode::Silent);
    write_file(work / "c.txt", "old\n");
    const fs::path tmp = work / fmt::format(".c.txt.{}.velmix-tmp", ::getpid());
    write_file(tmp / "inside", "blocks the temporary name\n");
    const auto failed = edit(ctx, {{"path", p("c.txt")}, {"old_string", "old"}, {"new_string", "new"}});
    EXPECT_EQ(failed.error, tmp.string() + ": File exists");
    EXPECT_EQ(slurp(work / "c.txt"), "old\n");
    EXPECT_EQ(rows(), "0");
    // A stale temporary file (not a folder) is replaced; the lock was let go.
    fs::remove_all(tmp);
    write_file(tmp, "stale");
    const auto ok = edit(ctx, {{"path", p("c.txt")}, {"old_string", "old"}, {"new_string", "new"}});
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_EQ(slurp(work / "c.txt"), "new\n");
    EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace
}  // namespace velmora::test
