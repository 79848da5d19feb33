// "code_search" and "code_semantic" over real trees, the real settings row,
// provider table and index builder with the embeddings peer: sections per
// expression checked against ripgrep, the fallback after a search without any
// hit, and semantic answers over the root's own index or a configured one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>

#include "ai/tools/code/tool_code_search.hpp"
#include "ai/tools/code/tool_code_semantic.hpp"
#include "ai/tools/tool_manager.hpp"
#include "index_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace code_search_test {

// Both tools share one ToolCodeSemantic over the fixture's builder, because a search without hits
// hands over to it. Tests that look at what gets built or embedded therefore see the work of
// either tool.
class CodeSearch : public IndexDbTest {
protected:
    void SetUp() override {
        IndexDbTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this line
        // the tools would be made over an unfinished fixture.
        if (HasFatalFailure()) return;
        auto manager = std::make_shared<ToolManager>();
        semantic = std::make_shared<ToolCodeSemantic>(manager, builder, nullptr);
        search_tool.emplace(ToolCodeSearch(manager, semantic).as_kiln_tool(nullptr));
        semantic_tool.emplace(semantic->as_kiln_tool(nullptr));
    }
    // The arguments go in as JSON text, so the parsing and the defaults of the tool are tested
    // along with the search.
    ToolReply search(const njson& args) { return call_tool(*search_tool, args.dump(), ctx); }
    ToolReply ask(const njson& args) { return call_tool(*semantic_tool, args.dump(), ctx); }

    std::shared_ptr<ToolCodeSemantic> semantic;
    // Optional because they can be made only once SetUp has a builder.
    std::optional<ka::DynamicTool> search_tool, semantic_tool;
    ka::ToolContext ctx;
    Tree tree;
};

TEST_F(CodeSearch, SectionsFollowTheExpressionsInOrder) {
    tree.write("a.cpp", "int foo() {\n  return foo_impl();\n}\n// foo again\n");
    tree.write("src/b.py", "def bar():\n    foo()\n");
    tree.write("ignored/c.rs", "fn foo() {}\n");
    tree.write(".gitignore", "ignored/\n");
    // Ripgrep applies .gitignore inside a repository, so the tree has to be one for the ignored
    // folder to drop out.
    sh("git -C '" + tree.root.string() + "' init -q");
    // Blank entries are dropped and the rest trimmed, and `query` comes after `queries`. The four
    // expressions given thus leave three sections: foo, def bar, baz.
    const auto r = search({{"root", tree.root.string()}, {"queries", {" foo ", "", "def bar"}}, {"query", "baz"}});
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_TRUE(r.items);
    ASSERT_EQ(r.items->size(), 3u);
    EXPECT_EQ(r.items->at(0).title, "## foo (4 matches in 2 files)");
    EXPECT_EQ(r.items->at(1).title, "## def bar (1 matches in 1 files)") << r.items->at(1).text;
    EXPECT_EQ(r.items->at(2).title, "## baz");
    EXPECT_EQ(r.items->at(2).text, "(no matches)");
    // A matching line starts with path and line number, while a line of context is indented and
    // has its number alone. The parsing in the next test relies on this difference.
    EXPECT_NE(r.items->at(0).text.find("      1  def bar():\nsrc/b.py:2:    foo()\n"), std::string::npos)
        << r.items->at(0).text;
    EXPECT_EQ(r.items->at(0).text.find("ignored"), std::string::npos);
    // `query` equal to an entry of `queries` is not searched again.
    const auto twice = search({{"root", tree.root.string()}, {"queries", {"foo", "foo"}}, {"query", "foo"}});
    ASSERT_TRUE(twice.items);
    // Repeats within `queries` are kept, so two sections remain; the third foo, from `query`, is
    // the one left out.
    ASSERT_EQ(twice.items->size(), 2u);
    EXPECT_EQ(twice.items->at(0).text, twice.items->at(1).text);
}

TEST_F(CodeSearch, CapsAgreeWithRipgrep) {
    for (int f = 0; f < 30; ++f) {
        std::string text;
        for (int l = 0; l < 10; ++l) text += (l % 2 ? "needle here\n" : "hay\n");
        tree.write(fmt::format("d{}/f{}.cpp", f % 4, f), text);
    }
    // The limit of 500 lies above all 150 matches, which leaves the cap of three per file as the
    // one at work: 30 files give 90.
    const auto r = search({{"root", tree.root.string()}, {"query", "needle"}, {"max_matches", 500}});
    ASSERT_TRUE(r.items);
    std::set<std::string> got;
    std::istringstream lines(r.items->front().text);
    for (std::string line; std::getline(lines, line);) {
        // Skips blank and context lines, then cuts at the last colon, so "d0/f0.cpp:2:needle here"
        // becomes "d0/f0.cpp:2". This holds because the matched text has no colon of its own.
        if (!line.empty() && line[0] != ' ') got.insert(line.substr(0, line.rfind(':')));
    }
    std::map<std::string, int> per_file;
    std::set<std::string> want;
    // Run from inside the tree, so that ripgrep prints relative paths like the tool does.
    std::istringstream rg(capture("cd '" + tree.root.string() + "' && rg -n --no-heading needle"));
    for (std::string line; std::getline(rg, line);) {
        const auto colon = line.find(':');
        const auto second = line.find(':', colon + 1);
        // Ripgrep itself has no cap here, so the first three matches per file are picked by hand.
        // Within a file they come in line order.
        if (++per_file[line.substr(0, colon)] <= 3) want.insert(line.substr(0, second));
    }
    EXPECT_EQ(want.size(), 90u);
    // Compared as sets, since the order of the files may differ between the two.
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.items->front().title, "## needle (90 matches in 30 files)");
    const auto one = search({{"root", tree.root.string()}, {"query", "needle"}, {"max_matches", 0}});
    // A limit of 0 is raised to 1.
    EXPECT_EQ(one.items->front().title, "## needle (1 matches in 1 files)");
    const auto fifty = search({{"root", tree.root.string()}, {"query", "needle"}});
    // Without a limit 50 matches are returned. How many files they come from is left open.
    EXPECT_TRUE(fifty.items->front().title.value_or("").starts_with("## needle (50 matches in ")) << fifty.items->front().title.value_or("");
    const std::string file = tree.path("d0/f0.cpp").string();
    const auto single = search({{"root", file}, {"query", "needle"}});
    // A root that is a file itself gives all five matches, not three, and its path is printed as
    // it was passed.
    EXPECT_EQ(single.items->front().title, "## needle (5 matches in 1 files)");
    EXPECT_NE(single.items->front().text.find(file + ":2:needle here"), std::string::npos) << single.items->front().text;
}

TEST_F(CodeSearch, NoHitFallsBackToBuiltIndexesOnly) {
    tree.write("src/core/session.cpp", "int open_session(int id) { return id; }\n");
    tree.write("src/net/socket.cpp", "int send_bytes(int n) { return n; }\n");
    const std::string nothing = "(no matches)";
    // No configured index: the note, and nothing is built.
    auto r = search({{"root", tree.root.string()}, {"queries", {"zzz_none", "yyy_none"}}});
    ASSERT_TRUE(r.items);
    EXPECT_EQ(r.items->at(0).text, nothing);
    // The note goes on the last section alone; the one before it stays a bare "(no matches)".
    EXPECT_TRUE(r.items->at(1).text.starts_with(nothing + "\nno exact matches, and no semantic index is available for "
                                                          "this scope."))
        << r.items->at(1).text;
    // A search must not start an index build, which would embed the whole tree, so the index
    // folder may not even appear.
    EXPECT_FALSE(fs::exists(dir / "code_index"));
    // A configured folder whose index is built: the closest locations follow.
    settings([&](auto& m) { m.index_dirs = tree.root.string(); });
    // The index has to exist before the search, because the fallback uses built ones and does not
    // make its own.
    run_async(builder->ensure_index(tree.root, [](const code_index::IndexStage&) {}, false));
    // Drops the requests of the build, so the count further down covers the fallback alone.
    peer.control({});
    r = search({{"root", tree.root.string()}, {"queries", {"open_sessionX", "zzz"}}});
    ASSERT_TRUE(r.items);
    EXPECT_NE(r.items->at(1).text.find("\nno exact matches. Below are the semantically closest locations"),
              std::string::npos)
        << r.items->at(1).text;
    EXPECT_NE(r.items->at(1).text.find("[code_semantic] " + tree.root.string() + " (命中 "), std::string::npos);
    const auto asked = peer.requests();
    ASSERT_EQ(asked.size(), 1u);
    // All expressions of the call are joined with a space and embedded as one question, which is
    // why two of them cost one request.
    EXPECT_EQ(asked[0]["body"]["input"][0], "open_sessionX zzz");
    // An embedding failure there is logged and the call succeeds without a note.
    peer.control({{"status", 500}, {"body", "down"}});
    LogCapture logs;
    r = search({{"root", tree.root.string()}, {"query", "zzz"}});
    ASSERT_FALSE(r.error) << *r.error;
    // Equal to the bare text, so the failure left no trace in the answer; it shows in the log
    // alone.
    EXPECT_EQ(r.items->back().text, nothing);
    bool logged = false;
    for (const auto& line : logs.lines()) logged = logged || line.starts_with("[ai] 语义兜底失败 root=" + tree.root.string() + " error=");
    EXPECT_TRUE(logged);
}

TEST_F(CodeSearch, BadCallsFailWithTheirTexts) {
    tree.write("a.cpp", "int x;\n");
    // One more than the limit of ten expressions.
    njson eleven = njson::array();
    for (int i = 0; i < 11; ++i) eleven.push_back(fmt::format("q{}", i));
    const std::string gone = tree.path("gone").string();
    const std::vector<std::pair<njson, std::string>> cases = {
        {{{"root", tree.root.string()}, {"queries", eleven}}, "too many queries: 11 exceeds 10"},
        {{{"root", tree.root.string()}, {"queries", {" ", ""}}}, "query is empty: pass query=\"...\" or queries=[\"...\"]"},
        {{{"root", "  "}, {"query", "x"}}, "root is empty"},
        {{{"root", "src"}, {"query", "x"}}, "root must be absolute: src"},
        {{{"root", gone}, {"query", "x"}}, "root not found: " + gone},
    };
    for (const auto& [args, message] : cases) {
        const auto bad = search(args);
        EXPECT_EQ(bad.error, message) << args.dump();
        // The reply text is the error with a fixed prefix, so both forms are checked.
        EXPECT_EQ(bad.text, "the tool failed: " + message);
    }
    const auto regex = search({{"root", tree.root.string()}, {"query", "("}});
    ASSERT_TRUE(regex.error);
    // What follows the prefix comes from the regex engine and is not pinned down.
    EXPECT_TRUE(regex.error->starts_with("invalid regex (: ")) << *regex.error;
    const std::vector<std::pair<njson, std::string>> semantic_cases = {
        {{{"root", tree.root.string()}, {"query", "   "}}, "query is empty"},
        {{{"root", "rel"}, {"query", "q"}}, "root must be absolute: rel"},
    };
    for (const auto& [args, message] : semantic_cases) {
        const auto bad = ask(args);
        EXPECT_EQ(bad.error, message) << args.dump();
    }
    // A folder of its own is held to the rules of configured folders.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    // The home folder is absolute and exists, so it passes the path checks and is refused by the
    // folder rules instead.
    const auto refused = ask({{"root", home}, {"query", "q"}});
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("cannot be selected; choose a specific project directory: " + std::string(home)),
              std::string::npos)
        << *refused.error;
    // The refusal has to come before any build, or the whole home folder would be indexed.
    EXPECT_FALSE(fs::exists(dir / "code_index"));
    // No embedding model: the call fails with the builder's text.
    settings([](auto& r) { r.embedding_local_ai_provide_id = std::nullopt; });
    const auto no_model = ask({{"root", tree.root.string()}, {"query", "q"}});
    ASSERT_TRUE(no_model.error);
    // Searched for inside the error rather than compared with it, so text around the builder's
    // message is allowed.
    EXPECT_NE(no_model.error->find("code index is set to a local embedding model in settings, but no model is selected"),
              std::string::npos)
        << *no_model.error;
}

TEST_F(CodeSearch, SemanticAnswersBuildOnceAndReuseConfiguredIndexes) {
    tree.write("src/core/session.cpp", "int open_session(int id) { return id; }\nint close_session(int id) { return -id; }\n");
    tree.write("src/net/socket.cpp", "int send_bytes(int n) { return n; }\n");
    auto first = ask({{"root", tree.root.string()}, {"query", "open session"}, {"top_k", 200}});
    ASSERT_FALSE(first.error) << *first.error;
    EXPECT_TRUE(first.text.starts_with("[code_semantic] " + tree.root.string() + " (命中 ")) << first.text;
    // The header says how many chunks were newly encoded; the first call has to build the index,
    // so that number may not be 0.
    EXPECT_EQ(first.text.find("本次新编码 0 块"), std::string::npos) << first.text;
    const auto again = ask({{"root", tree.root.string()}, {"query", "open session"}, {"top_k", 0}});
    // The second call finds the index fresh and encodes nothing, and a top_k of 0 is raised to one
    // hit.
    EXPECT_TRUE(again.text.starts_with("[code_semantic] " + tree.root.string() + " (命中 1 条, 本次新编码 0 块)\n"))
        << again.text;
    // Inside a configured folder: its index, narrowed to the sub-path.
    settings([&](auto& m) { m.index_dirs = tree.root.string(); });
    const auto inside = ask({{"root", tree.path("src/core").string()}, {"query", "session"}});
    ASSERT_FALSE(inside.error) << *inside.error;
    // The header names the configured folder whose index was used and the sub-path the hits were
    // limited to, so no second index is made for src/core.
    EXPECT_NE(inside.text.find("(复用已建索引 " + tree.root.string() + " 并收窄到 src/core)\n"), std::string::npos)
        << inside.text;
    EXPECT_EQ(inside.text.find("src/net"), std::string::npos) << inside.text;
    ASSERT_TRUE(inside.items);
    // The semantic answer is a single item without a title, unlike the search tool's titled
    // sections.
    EXPECT_EQ(inside.items->size(), 1u);
    EXPECT_FALSE(inside.items->front().title);
}

}  // namespace
}  // namespace velmora::test
