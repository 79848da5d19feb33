// The texts of the code tools: scores, the code map and its directory
// overview within budgets, symbol lookups with pages and references, line
// hits and relative paths.
#include <gtest/gtest.h>

#include "ai/code_index/render.hpp"

namespace velmora::test {
namespace render_test {

namespace r = code_index::render;
using code_index::extract::Symbol;

// Feeds hand-made symbols and search hits to the renderers and compares the text they return,
// mostly character for character, so spacing and line ends count. def() and ref() differ only in
// the closing is_def flag. Both take the kind before the name, while Symbol stores the name first,
// so the arguments change places on the way. The tests go from scoring single definitions, through
// the code map and its fallback to a folder overview when the budget is too small, to symbol
// lookup, line hits and path display.
Symbol def(std::string file, std::string kind, std::string name, std::uint64_t line) {
    return Symbol{std::move(file), std::move(name), std::move(kind), line, true};
}
Symbol ref(std::string file, std::string kind, std::string name, std::uint64_t line) {
    return Symbol{std::move(file), std::move(name), std::move(kind), line, false};
}

TEST(Render, ScoresCountReferencesKindsAndFilterMatches) {
    // The expected scores fit ten points per reference, capped at 250: "busy" gets 3 × 10 = 30,
    // and "hot" gets 250 plus 5 for being a struct, which makes 255.
    r::RefCounts refs{{"busy", 3}, {"hot", 40}};
    struct Case {
        Symbol def;
        std::optional<std::string_view> filter;
        std::int64_t score;
    };
    // A filter match adds 1000 to the kind's points, whether it is found in the path (src/net.rs)
    // or in the name (network, 1000 + 3). Both comparisons are case-sensitive: "Function" earns
    // nothing as a kind, and "Network" does not match "net".
    const std::vector<Case> cases = {
        {def("a.rs", "const", "x", 1), std::nullopt, 0},
        {def("a.rs", "function", "x", 1), std::nullopt, 5},
        {def("a.rs", "impl", "x", 1), std::nullopt, 5},
        {def("a.rs", "interface", "x", 1), std::nullopt, 5},
        {def("a.rs", "enum", "x", 1), std::nullopt, 3},
        {def("a.rs", "module", "x", 1), std::nullopt, 3},
        {def("a.rs", "Function", "x", 1), std::nullopt, 0},
        {def("a.rs", "variable", "busy", 1), std::nullopt, 30},
        {def("a.rs", "struct", "hot", 1), std::nullopt, 255},
        {def("src/net.rs", "const", "x", 1), "net", 1000},
        {def("a.rs", "type", "network", 1), "net", 1003},
        {def("a.rs", "type", "Network", 1), "net", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r::score_def(c.def, c.filter, refs), c.score) << c.def.kind << " " << c.def.name;
}

TEST(Render, CodeMapListsDefinitionsByScoreAndLeavesReferencesOut) {
    // helper is called twice, so it scores 5 + 20 = 25 and puts b.rs first, ahead of main with 5
    // and Mode with 3. Within b.rs the order is by score too, not by line. c.rs holds nothing but
    // a reference: it counts towards helper but gets no entry.
    const std::vector<Symbol> symbols = {
        def("b.rs", "const", "LIMIT", 1),      def("b.rs", "function", "helper", 9), def("b.rs", "struct", "Conn", 4),
        def("a.rs", "function", "main", 2),    ref("a.rs", "call", "helper", 3),     ref("c.rs", "call", "helper", 7),
        def("z/deep.rs", "enum", "Mode", 1),
    };
    EXPECT_EQ(r::render_map("/proj", symbols, std::nullopt, std::nullopt),
              "[code_map] /proj\n"
              "b.rs\n  function:9 helper\n  struct:4 Conn\n  const:1 LIMIT\n"
              "a.rs\n  function:2 main\n"
              "z/deep.rs\n  enum:1 Mode\n");
    // A filter match outranks everything; blank filters are none.
    EXPECT_EQ(r::render_map("/proj", symbols, " deep ", std::nullopt).rfind("[code_map] /proj\nz/deep.rs\n", 0), 0u);
    EXPECT_EQ(r::render_map("/proj", symbols, "  ", std::nullopt), r::render_map("/proj", symbols, std::nullopt, std::nullopt));
    // Unlike a normal listing, this answer has no line break at the end.
    EXPECT_EQ(r::render_map("/proj", {ref("a.rs", "call", "f", 1)}, std::nullopt, std::nullopt),
              "[code_map] /proj\n(no definitions)");
}

// `files` files of `per` definitions each under dirs of the given depth.
std::vector<Symbol> spread(int dirs, int files, int per, const std::string& prefix = "pkg") {
    // Each file sits in a sub folder of its own, so depth 2 has dirs × files groups. spread(40, 3,
    // 10) gives 120 files with 1200 definitions.
    std::vector<Symbol> out;
    for (int d = 0; d < dirs; ++d)
        for (int f = 0; f < files; ++f)
            for (int i = 0; i < per; ++i)
                out.push_back(def(prefix + std::to_string(d) + "/sub" + std::to_string(f) + "/file.rs", "function",
                                  "name_" + std::to_string(d) + "_" + std::to_string(f) + "_" + std::to_string(i),
                                  static_cast<std::uint64_t>(i + 1)));
    return out;
}

TEST(Render, BudgetsAreTokensTimesFourAtLeast512) {
    auto symbols = spread(40, 3, 10);
    struct Case {
        std::optional<std::uint64_t> tokens;
        std::size_t budget;
    };
    // 10 tokens would be 40 and are raised to 512; 128 × 4 is exactly the minimum; 500 × 4 = 2000;
    // no value means 8192. The largest 64-bit number times four no longer fits in 64 bits and must
    // still act as no limit. Its budget of 0 is only a marker for the branch below.
    for (const auto& c : std::vector<Case>{{10, 512}, {128, 512}, {500, 2000}, {std::nullopt, 8192},
                                           {std::numeric_limits<std::uint64_t>::max(), 0}}) {
        auto text = r::render_map("/p", symbols, std::nullopt, c.tokens);
        if (c.budget == 0) {
            // No limit in practice: the whole listing.
            EXPECT_EQ(text.find("dirs, depth="), std::string::npos);
            continue;
        }
        // This phrase occurs only in the heading of the folder overview, so finding it shows that
        // the full listing was too long and was replaced.
        EXPECT_NE(text.find("dirs, depth="), std::string::npos) << c.budget;
        // The overview stays within the budget but for its truncation line.
        auto cut = text.find("… truncated by token budget\n");
        // Without a truncation line the whole text is measured, otherwise only the part before it.
        // Sizes are in bytes, not characters.
        EXPECT_LE(cut == std::string::npos ? text.size() : cut, c.budget) << c.budget;
        // A larger budget would have fit more.
        EXPECT_GT(text.size(), c.budget / 4) << c.budget;
    }
}

TEST(Render, OverviewDeepensWhileItFitsAndCutsDepthOne) {
    // Two top folders with eight sub folders each, and a file in the root.
    std::vector<Symbol> symbols;
    // Makes 2 × 8 × 60 = 960 definitions. At depth 2 they form 16 groups and at depth 1 two; the
    // root file below adds the group ".", hence 17 and 3 in the headings.
    for (std::string top : {"core", "net"})
        for (char sub = 'a'; sub <= 'h'; ++sub)
            for (int i = 0; i < 60; ++i)
                symbols.push_back(def(top + "/" + sub + "/f" + std::to_string(i) + ".rs", "function",
                                      top + sub + std::to_string(i), 1));
    symbols.push_back(def("root.rs", "struct", "Top", 1));
    // The budget is 400 × 4 = 1600. The depth-2 overview takes roughly 1000 bytes, so it fits here
    // but not in the 512 used further down.
    auto two = r::render_map("/p", symbols, std::nullopt, 400);
    EXPECT_EQ(two.rfind("[code_map] /p (17 dirs, depth=2, 逐目录下钻可看更细)\n. files=1 defs=1 Top\n"
                        "core/a files=60 defs=60 corea0, corea1, corea10, corea11\n",
                        0),
              0u)
        << two;
    EXPECT_EQ(two.find("… truncated"), std::string::npos) << two;
    // Depth 2 does not fit 512 characters: depth 1 does.
    auto one = r::render_map("/p", symbols, std::nullopt, 10);
    // Each top folder sums up its eight sub folders, 8 × 60 = 480. At most four names are shown,
    // in text order, which puts corea10 right after corea1.
    EXPECT_EQ(one, "[code_map] /p (3 dirs, depth=1, 逐目录下钻可看更细)\n. files=1 defs=1 Top\n"
                   "core files=480 defs=480 corea0, corea1, corea10, corea11\n"
                   "net files=480 defs=480 neta0, neta1, neta10, neta11\n");

    // Depth 1 itself: the struct in the root ranks first, in group ".".
    std::vector<std::pair<std::string, std::vector<Symbol>>> files;
    files.push_back({"root.rs", {def("root.rs", "struct", "Top", 1)}});
    // f is defined twice in this file. Both count, so core has 2 + 1 + 1 = 4 definitions, but the
    // name is listed once.
    files.push_back({"core/a/x.rs", {def("core/a/x.rs", "function", "f", 1), def("core/a/x.rs", "function", "f", 2),
                                     def("core/a/x.rs", "function", "g", 3)}});
    files.push_back({"core/b/y.rs", {def("core/b/y.rs", "const", "k", 1)}});
    // Called directly, this function takes files that are already grouped, a fixed depth and a
    // budget in bytes instead of tokens.
    auto d1 = r::render_dir_map_at("/p", files, std::nullopt, {}, 1, 4096);
    EXPECT_FALSE(d1.truncated);
    EXPECT_EQ(d1.text, "[code_map] /p (2 dirs, depth=1, 逐目录下钻可看更细)\n"
                       ". files=1 defs=1 Top\n"
                       "core files=2 defs=4 f, g, k\n");
    // The heading takes 61 bytes, as each of its nine Chinese characters needs three. The next
    // line would add 21 and reach 82, above 70. Counted in characters it would still have fitted,
    // so this pins the unit. The truncation line itself is not held to the budget.
    auto cut = r::render_dir_map_at("/p", files, std::nullopt, {}, 1, 70);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.text, "[code_map] /p (2 dirs, depth=1, 逐目录下钻可看更细)\n"
                        "… truncated by token budget\n");

    // Everything cut at depth 1: the truncated depth-1 text is the answer.
    auto wide = r::render_map("/p", spread(200, 1, 1, "a_rather_long_folder_name_"), std::nullopt, 10);
    // The heading gives the number of all groups, 200, even though only some of their lines fit.
    EXPECT_EQ(wide.rfind("[code_map] /p (200 dirs, depth=1, 逐目录下钻可看更细)\n", 0), 0u) << wide;
    EXPECT_TRUE(wide.ends_with("… truncated by token budget\n")) << wide;
}

TEST(Render, SymbolLookupOrdersPagesAndListsReferences) {
    // Deliberately out of order. The lookup puts names with the exact spelling first, then those
    // equal but for letter case, then those that merely contain the text; within each step a.rs
    // comes before b.rs and c.rs.
    std::vector<Symbol> symbols = {
        def("b.rs", "function", "parse_all", 3), def("a.rs", "function", "Parse", 9), def("a.rs", "struct", "parse", 1),
        def("c.rs", "function", "parse", 4),     def("a.rs", "function", "parser", 2),
    };
    for (int i = 0; i < 14; ++i) symbols.push_back(ref("c.rs", "call", "parse", static_cast<std::uint64_t>(10 + i)));
    // References are matched by file and exact spelling, so this one belongs to Parse in a.rs and
    // not to parse in the same file.
    symbols.push_back(ref("a.rs", "call", "Parse", 20));
    EXPECT_EQ(r::render_symbol("/p", symbols, " parse ", std::nullopt, 0),
              "[code_symbol] /p\nname=parse total=5 offset=0\n"
              "1. a.rs:1 struct parse\n   refs: (none in same file)\n"
              "2. c.rs:4 function parse\n"
              "   refs: 10:call, 11:call, 12:call, 13:call, 14:call, 15:call, 16:call, 17:call, 18:call, 19:call, "
              "20:call, 21:call\n   … 2 more refs\n"
              "3. a.rs:9 function Parse\n   refs: 20:call\n"
              "4. a.rs:2 function parser\n   refs: (none in same file)\n"
              "5. b.rs:3 function parse_all\n   refs: (none in same file)\n");
    EXPECT_EQ(r::render_symbol("/p", symbols, "parse", " struct ", 0),
              "[code_symbol] /p\nname=parse total=1 offset=0\n1. a.rs:1 struct parse\n   refs: (none in same file)\n");
    EXPECT_EQ(r::render_symbol("/p", symbols, "nothing", "class", 0),
              "[code_symbol] /p\nname=nothing kind=class\ntotal=0\n(no definitions)");
    // A blank kind is the same as none and is shown as "*". The empty answer has its own heading,
    // with the kind and without an offset.
    EXPECT_EQ(r::render_symbol("/p", symbols, "nothing", " ", 0),
              "[code_symbol] /p\nname=nothing kind=*\ntotal=0\n(no definitions)");
    // An offset at the end still reports the total, followed by no entries; "(no definitions)" is
    // kept for lookups that match nothing.
    EXPECT_EQ(r::render_symbol("/p", symbols, "parse", std::nullopt, 5), "[code_symbol] /p\nname=parse total=5 offset=5\n");

    // Pages of 8; an empty name matches every definition of the kind.
    std::vector<Symbol> many;
    for (int i = 0; i < 20; ++i) many.push_back(def("m.rs", "function", "f" + std::to_string(i), static_cast<std::uint64_t>(i)));
    many.push_back(def("m.rs", "struct", "S", 1));
    // Offset 8 gives entries 9 to 16 of the 20 functions and leaves 4. Numbers run through the
    // whole result instead of restarting on each page.
    auto page = r::render_symbol("/p", many, "", "function", 8);
    EXPECT_EQ(page.rfind("[code_symbol] /p\nname= total=20 offset=8\n9. ", 0), 0u) << page;
    EXPECT_NE(page.find("\n16. "), std::string::npos);
    EXPECT_EQ(page.find("\n17. "), std::string::npos);
    EXPECT_TRUE(page.ends_with("… 4 more definitions\n")) << page;
    // The last page holds 17 to 20, so nothing remains to announce.
    EXPECT_EQ(r::render_symbol("/p", many, "", "function", 16).find("more definitions"), std::string::npos);
    // Without a kind the struct is counted as well, 20 + 1.
    EXPECT_NE(r::render_symbol("/p", many, "", std::nullopt, 0).find("total=21"), std::string::npos);
}

TEST(Render, LineHitsWithNumberedContext) {
    EXPECT_EQ(r::render_group("/p", {}), "(no matches)");
    std::vector<code_index::walker::SearchHit> hits = {
        {"/p/src/a.rs", "    let x = 1;   ", {"    y();\t", "}"}, {"fn main() {", "    // start  "}, 12},
        {"/p/b.rs", "first", {}, {"one", "two"}, 1},
        {"/elsewhere/c.rs", "hit", {}, {}, 123456},
    };
    // Context numbers start at the hit's line minus the lines before it, 12 − 2 = 10, and never
    // below 0, which is why the second hit starts at 0. Trailing blanks and tabs are removed while
    // indentation stays. A path outside the root is shown in full.
    EXPECT_EQ(r::render_group("/p", hits),
              "     10  fn main() {\n"
              "     11      // start\n"
              "src/a.rs:12:    let x = 1;\n"
              "     13      y();\n"
              "     14  }\n"
              "      0  one\n"
              "      1  two\n"
              "b.rs:1:first\n"
              "/elsewhere/c.rs:123456:hit\n");
}

TEST(Render, RelativeDisplayIsACaseSensitiveComponentPrefix) {
    struct Case {
        std::string root, path, shown;
    };
    // Whole components are compared, so "/pq" is not inside "/p", while doubled slashes and "."
    // make no difference. The root itself is shown in full instead of as an empty string.
    // Backslashes become slashes even outside the root, and a byte that is not valid UTF-8 is
    // replaced by U+FFFD, the three bytes EF BF BD.
    const std::vector<Case> cases = {
        {"/p", "/p/src/a.rs", "src/a.rs"},
        {"/p/", "/p/src/a.rs", "src/a.rs"},
        {"/p", "/p//src/./a.rs", "src/a.rs"},
        {"/p", "/p", "/p"},
        {"/p", "/pq/a.rs", "/pq/a.rs"},
        {"/P", "/p/a.rs", "/p/a.rs"},
        {"/p", "/p/dir\\name.rs", "dir/name.rs"},
        {"/p", "/p/bad\xff.rs", "bad\xEF\xBF\xBD.rs"},
        {"/x", "/p/win\\a.rs", "/p/win/a.rs"},
    };
    for (const auto& c : cases) EXPECT_EQ(r::relative_display(c.root, c.path), c.shown) << c.root << " " << c.path;
}

}  // namespace
}  // namespace velmora::test
