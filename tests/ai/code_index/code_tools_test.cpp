// "code_map" and "code_symbol" over real source trees, the real code index and
// a real settings row: roots and their errors, the budget cap, the configured
// folders that narrow what is mapped, and paging of definitions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai/code_index/render.hpp"
#include "ai/code_index/store.hpp"
#include "ai/tools/code/tool_code_map.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_config.hpp"
#include "base/db_fixture.hpp"
#include "platform/service/service_config.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace code_tools_test {

// Runs the map and symbol tools as a caller would: JSON arguments go in as text, and the reply's
// text, error and items are compared with exact strings or fragments. The fixture starts the
// database and the config service, then builds both tools from one set of parts, so they share a
// code index and the settings that a test changes later. Each test first writes source files into
// its tree and then passes absolute paths below it as roots. The setting for indexed folders lasts
// until the test ends, so calls made after it has changed see the new value.
class CodeTools : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        started<ConfigDao>();
        config = app.require<ConfigService>();
        run_async(config->ensure_default_config());
        // Both tools get the very config service kept in the fixture. That is why index_dirs can
        // alter what an already built map tool does.
        CodeIndexTools parts{std::make_shared<ToolManager>(), std::make_shared<CodeIndex>(), config};
        map.emplace(ToolCodeMap(parts).as_kiln_tool(nullptr));
        symbol.emplace(ToolCodeSymbol(parts).as_kiln_tool(nullptr));
    }
    // The setting is text with one folder per line; the caller in the map test ends it with an
    // extra blank line, which must not count as a folder.
    void index_dirs(const std::string& lines) {
        run_async(config->mutate([lines](ConfigService::Model& m) { m.index_dirs = lines; }));
    }
    // The arguments are dumped to text so that each call also passes through the tool's own
    // parsing; the parse failures tested below depend on this.
    ToolReply call(const ka::DynamicTool& tool, const njson& args) { return call_tool(tool, args.dump(), ctx); }

    std::shared_ptr<ConfigService> config;
    // Optional because a tool can only be made once SetUp has the config service; the tests
    // dereference both without checking.
    std::optional<ka::DynamicTool> map, symbol;
    ka::ToolContext ctx;
    Tree tree;
};

// Puts each definition on a line of its own, numbered from 0: prefix "handler" and n = 10 give
// handler_0 to handler_9.
std::string many_functions(const std::string& prefix, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += fmt::format("int {}_{}(int x) {{ return x + {}; }}\n", prefix, i, i);
    return text;
}

TEST_F(CodeTools, TheMapCoversTheRootOrTheConfiguredFoldersWithinIt) {
    // Large enough that the budget decides how much is shown: the comparison of a budget of 0 with
    // one of 4096 needs a map that does not fit in the small one.
    tree.write("a/alpha.cpp", many_functions("alpha", 400));
    tree.write("b/beta.py", "def beta_one():\n    return 1\n\nclass BetaTwo:\n    pass\n");
    tree.write("c/gamma.rs", "fn gamma_three() {}\nstruct GammaFour;\n");
    const auto whole = call(*map, {{"root", tree.root.string()}});
    ASSERT_FALSE(whole.error) << *whole.error;
    ASSERT_TRUE(whole.items && whole.items->size() == 1);
    EXPECT_FALSE(whole.items->front().title);
    EXPECT_TRUE(whole.text.starts_with("[code_map] " + tree.root.string())) << whole.text;
    EXPECT_EQ(whole.items->front().text, whole.text);
    // The small Python file must still show up under the default budget, next to a file with 400
    // functions.
    EXPECT_NE(whole.text.find("beta_one"), std::string::npos) << whole.text;
    // The budget is capped at 4096 tokens; absent, the renderer's default holds.
    const auto capped = call(*map, {{"root", tree.root.string()}, {"max_tokens", 100000}});
    const auto at_cap = call(*map, {{"root", tree.root.string()}, {"max_tokens", 4096}});
    EXPECT_EQ(capped.text, at_cap.text);
    const auto small = call(*map, {{"root", tree.root.string()}, {"max_tokens", 0}});
    EXPECT_LT(small.text.size(), at_cap.text.size());
    // A configured folder inside the root: only it is mapped.
    index_dirs(tree.path("b").string() + "\n\n");
    const auto narrowed = call(*map, {{"root", tree.root.string()}});
    EXPECT_NE(narrowed.text.find("beta_one"), std::string::npos) << narrowed.text;
    EXPECT_EQ(narrowed.text.find("gamma_three"), std::string::npos) << narrowed.text;
    // A single file is mapped alone.
    const auto file = call(*map, {{"root", tree.path("c/gamma.rs").string()}});
    ASSERT_FALSE(file.error) << file.error.value_or("");
    EXPECT_NE(file.text.find("gamma_three"), std::string::npos) << file.text;
    EXPECT_EQ(file.text.find("beta_one"), std::string::npos) << file.text;
    // A tree without definitions is a success.
    tree.write("empty/readme.txt", "nothing to define\n");
    const auto none = call(*map, {{"root", tree.path("empty").string()}});
    EXPECT_FALSE(none.error);
    EXPECT_EQ(none.text, "[code_map] " + tree.path("empty").string() + "\n(no definitions)");
}

TEST_F(CodeTools, SymbolsComeInPagesOfEight) {
    // The last function calls handler_1 but is named use, so it must not raise the total above 10:
    // calls are not definitions.
    tree.write("src/handlers.cpp", many_functions("handler", 10) + "int use() { return handler_1(2); }\n");
    const auto first = call(*symbol, {{"root", tree.root.string()}, {"name", "handler"}});
    ASSERT_FALSE(first.error) << *first.error;
    EXPECT_TRUE(first.text.starts_with("[code_symbol] " + tree.root.string() + "\nname=handler total=10 offset=0\n"))
        << first.text;
    // Numbering runs over the full result, not the page: offset 8 skips entries 1 to 8, so this
    // page opens with "9. ".
    const auto second = call(*symbol, {{"root", tree.root.string()}, {"name", "handler"}, {"offset", 8}});
    EXPECT_TRUE(second.text.starts_with("[code_symbol] " + tree.root.string() + "\nname=handler total=10 offset=8\n9. "))
        << second.text;
    // With no match the header changes shape: the total moves to its own line and no offset is
    // shown. The kind is echoed because this call passes one.
    const auto missing = call(*symbol, {{"root", tree.root.string()}, {"name", "nothing_here"}, {"kind", "struct"}});
    EXPECT_EQ(missing.text, "[code_symbol] " + tree.root.string() + "\nname=nothing_here kind=struct\ntotal=0\n(no definitions)");
}

TEST_F(CodeTools, BadRootsFailWithTheirTexts) {
    tree.write("f.cpp", "int f();\n");
    const std::string file = tree.path("f.cpp").string();
    const std::string gone = tree.path("gone").string();
    struct Case {
        bool map;
        njson args;
        std::string error;
    };
    // The same kind of path can be right for one tool and wrong for the other: the map accepts a
    // single file, while the symbol search demands a directory.
    const std::vector<Case> cases = {
        {true, {{"root", "  "}}, "root is empty"},
        {true, {{"root", "src"}}, "root must be absolute: src"},
        {true, {{"root", gone}}, "root not found: " + gone},
        {false, {{"root", file}, {"name", "f"}}, "root is not a directory: " + file},
        {false, {{"root", "src"}, {"name", "f"}}, "root must be absolute: src"},
    };
    for (const auto& c : cases) {
        const auto r = call(c.map ? *map : *symbol, c.args);
        // The error field holds the bare reason, and the text wraps the same reason in a fixed
        // prefix.
        EXPECT_EQ(r.error, c.error) << c.args.dump();
        EXPECT_EQ(r.text, "the tool failed: " + c.error);
        EXPECT_FALSE(r.items);
    }
    // A missing root and a negative offset are both refused while parsing, before the root is
    // looked at. Only the prefix is compared, as the rest is the parser's wording.
    for (const njson& args : {njson{{"name", "f"}}, njson{{"root", "/tmp"}, {"name", "f"}, {"offset", -1}}}) {
        const auto r = call(*symbol, args);
        ASSERT_TRUE(r.error);
        EXPECT_TRUE(r.error->starts_with("failed to parse tool arguments: ")) << *r.error;
    }
}

}  // namespace
}  // namespace velmora::test
