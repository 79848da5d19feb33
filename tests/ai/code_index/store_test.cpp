// The symbol store over real source trees: what a view lists, when a walk and
// a parse are reused, what invalidation and pruning drop, and how failures
// leave the caches.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "ai/code_index/store.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace store_test {

using code_index::extract::Symbol;
using namespace std::chrono_literals;

// "file:kind name@line" of each definition, in order.
std::vector<std::string> defs(const code_index::SymbolList& list) {
    std::vector<std::string> out;
    // References are skipped and the order of the list is kept, so comparisons also check the
    // order of files and lines.
    for (const auto& s : *list)
        if (s.is_def) out.push_back(s.file + ":" + s.kind + " " + s.name + "@" + std::to_string(s.line));
    return out;
}

// A set hides order and repeats, for the tests where only the presence of a definition counts.
std::set<std::string> names(const code_index::SymbolList& list) {
    std::set<std::string> out;
    for (const auto& s : *list)
        if (s.is_def) out.insert(s.name);
    return out;
}

// Sets a file's modification time to a fixed point, so that edits within one
// second still change it.
void stamp(const fs::path& p, long seconds) {
    // Sets access and modification time alike, with no nanoseconds. A failed ASSERT leaves only
    // this function, and the test goes on.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Gives each test its own tree and a store whose clock is start plus elapsed_s. Tests move time by
// setting elapsed_s, without sleeping.
class Store : public testing::Test {
protected:
    Tree t;
    std::atomic<std::int64_t> elapsed_s{0};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Declared after start and elapsed_s because members are built in that order and the clock
    // reads both.
    CodeIndex index{[this] { return start + std::chrono::seconds(elapsed_s.load()); }};

    // The base is the root of the tree in each call, and only the view below it varies. An empty
    // rel_view asks for the whole tree.
    code_index::SymbolList view(const std::string& rel_view = "") { return index.symbols_for_view(t.root, t.path(rel_view)); }
};

TEST_F(Store, ListsTheDefinitionsOfEveryLanguageRelativeToTheView) {
    t.write("src/a.c", "struct point { int x; };\nint area(void) { return 0; }\n");
    t.write("src/b.cpp", "class Shape {};\n");
    t.write("src/lib.rs", "struct S;\nfn run() { go(); }\n");
    t.write("tools/gen.py", "class K:\n    def f(self):\n        pass\n");
    t.write("web/app.ts", "interface I {}\nfunction f(): I { return g(); }\n");
    t.write("cmd/main.go", "package main\nfunc F() {}\n");
    t.write("Makefile", "all: main.o\n\tcc -o all main.o\n");
    t.write("README.md", "# not code\n");
    t.write("rs/lib.rs", "struct S;\nfn run() { go(); }\n");

    auto all = names(view());
    for (auto want : {"point", "area", "Shape", "S", "run", "K", "f", "I", "F", "all"})
        EXPECT_TRUE(all.count(want)) << want;
    for (const auto& s : *view()) EXPECT_NE(s.file.front(), '/') << s.file;

    // The view's own folder is cut from the path, so rs/lib.rs is listed as lib.rs. The twin in
    // src must not appear.
    EXPECT_EQ(defs(view("rs")), (std::vector<std::string>{"lib.rs:struct S@1", "lib.rs:function run@2"}));
    // References come along.
    bool go_ref = false;
    for (const auto& s : *view("rs")) go_ref |= !s.is_def && s.name == "go" && s.file == "lib.rs";
    EXPECT_TRUE(go_ref);
    // Only files within the view.
    for (const auto& s : *view("src")) EXPECT_TRUE(s.file == "a.c" || s.file == "b.cpp" || s.file == "lib.rs") << s.file;

    // A view equal to one file: nothing is left after the prefix, so the full path.
    auto one = view("src/lib.rs");
    EXPECT_EQ(defs(one), (std::vector<std::string>{t.path("src/lib.rs").string() + ":struct S@1",
                                                   t.path("src/lib.rs").string() + ":function run@2"}));
}

TEST_F(Store, ViewsAreCaseInsensitiveButShowFullPathsWhenOnlyCaseMatches) {
    t.write("Src/Main.rs", "fn main() {}\n");
    // A second store, so that neither lookup can be answered from a view the other has cached.
    CodeIndex other;
    auto exact = other.symbols_for_view(t.root, t.path("Src"));
    EXPECT_EQ(defs(exact), std::vector<std::string>{"Main.rs:function main@1"});
    auto upper = t.root.string();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto by_case = index.symbols_for_view(t.root, fs::path(upper) / "SRC");
    // The upper-case view still finds the file, but its prefix does not match the real path letter
    // by letter, so nothing is cut off and the path keeps its spelling on disk.
    EXPECT_EQ(defs(by_case), std::vector<std::string>{t.path("Src/Main.rs").string() + ":function main@1"});
}

TEST_F(Store, AViewOutsideItsBaseIsEmptyAndCached) {
    t.write("a.rs", "fn a() {}\n");
    Tree other;
    auto first = index.symbols_for_view(t.root, other.root);
    EXPECT_TRUE(first->empty());
    // Holding first keeps that list alive, so an equal address means the same object and not
    // reused memory.
    EXPECT_EQ(index.symbols_for_view(t.root, other.root).get(), first.get());
}

TEST_F(Store, AWalkIsReusedForSixtySecondsWhileEditsAreSeenAtOnce) {
    auto a = t.write("a.rs", "fn alpha() {}\n");
    stamp(a, 1000);
    auto first = view();
    auto g = index.generation();
    // Nothing changed: the same shared list, the counter still.
    EXPECT_EQ(view().get(), first.get());
    EXPECT_EQ(index.generation(), g);

    t.write("b.rs", "fn beta() {}\n");
    t.write("a.rs", "fn alpha2() {}\n");
    stamp(a, 2000);
    elapsed_s = 59;
    // At 59 seconds the old walk still lists only a.rs, so beta is not seen. The new time of a.rs
    // makes it parse again, and that moves the counter by one.
    EXPECT_EQ(names(view()), std::set<std::string>{"alpha2"});
    EXPECT_EQ(index.generation(), g + 1);

    // The limit is exclusive: at exactly 60 seconds the folder is walked again and b.rs appears.
    elapsed_s = 60;
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha2", "beta"}));
}

TEST_F(Store, InvalidationWalksAndParsesTheBaseAgain) {
    auto a = t.write("a.rs", "fn alpha() {}\n");
    stamp(a, 1000);
    EXPECT_EQ(names(view()), std::set<std::string>{"alpha"});
    // Changed behind the store's back with its time kept: the parse is reused...
    t.write("a.rs", "fn changed() {}\n");
    // The text has a different length but the same time, so the time alone decides whether a parse
    // is reused.
    stamp(a, 1000);
    t.write("b.rs", "fn beta() {}\n");
    EXPECT_EQ(names(view()), std::set<std::string>{"alpha"});
    // ...until the base is invalidated (a path below it counts for the walk too).
    auto g = index.generation();
    // The path lies inside the base, so the base's walk is dropped and beta is found. The parse of
    // a.rs is kept because that file is not below the path, and alpha remains.
    index.invalidate(t.path("deep/inside"));
    EXPECT_EQ(index.generation(), g + 1);
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "beta"}));
    index.invalidate(t.root);
    EXPECT_EQ(names(view()), (std::set<std::string>{"changed", "beta"}));

    // Another base's files are left alone.
    Tree other;
    auto o = other.write("o.rs", "fn other() {}\n");
    stamp(o, 1000);
    EXPECT_EQ(names(index.symbols_for_view(other.root, other.root)), std::set<std::string>{"other"});
    other.write("o.rs", "fn renamed() {}\n");
    stamp(o, 1000);
    // The other file was also changed with its time kept. It would show as renamed if this call
    // dropped parses outside t.root.
    index.invalidate(t.root);
    EXPECT_EQ(names(index.symbols_for_view(other.root, other.root)), std::set<std::string>{"other"});
}

TEST_F(Store, ADeletedFileIsPrunedOnceTheWalkNoLongerListsIt) {
    t.write("a.rs", "fn alpha() {}\n");
    t.write("b.rs", "fn beta() {}\n");
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "beta"}));
    fs::remove(t.path("b.rs"));
    // Still listed by the reused walk, its metadata unreadable: kept.
    auto g = index.generation();
    // A file that cannot be examined is not taken as deleted while the walk lists it, so its
    // symbols stay and the counter does not move.
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_EQ(index.generation(), g);
    elapsed_s = 61;
    EXPECT_EQ(names(view()), std::set<std::string>{"alpha"});
    EXPECT_EQ(index.generation(), g + 1);
    // Pruning counts as one change. A further view finds nothing left to drop and leaves the
    // counter alone.
    EXPECT_EQ(names(view()), std::set<std::string>{"alpha"});
    EXPECT_EQ(index.generation(), g + 1);
}

TEST_F(Store, AFileThatFailsToParseKeepsItsEntryAndIsTriedAgain) {
    t.write("a.rs", "fn alpha() {}\n");
    t.write("b.rs", "fn beta() {}\n");
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "beta"}));
    // Not UTF-8 any more, with a new time: the parse fails.
    stamp(t.write("b.rs", "fn gamma() {}\n\xff\n"), 5000);
    auto g = index.generation();
    // The symbols of the last good parse stay in the list, so a file that is broken for a while
    // does not lose its definitions.
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_EQ(index.generation(), g + 1);
    // Nothing on disk has changed since the last view, yet the counter moves again: the failed
    // time is not stored as parsed, so each view tries the file once more.
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "beta"}));
    EXPECT_EQ(index.generation(), g + 2);
    // Readable again: parsed.
    stamp(t.write("b.rs", "fn gamma() {}\n"), 6000);
    EXPECT_EQ(names(view()), (std::set<std::string>{"alpha", "gamma"}));
}

TEST_F(Store, AMissingBaseIsTheWalkersErrorAndCachesNothing) {
    auto missing = t.path("no/such/base");
    auto g = index.generation();
    // Only the fact that the call throws is fixed here, not the wording of the error.
    EXPECT_NE(error_text([&] { index.symbols_for_view(missing, missing); }), "no error");
    EXPECT_EQ(index.generation(), g);
    fs::create_directories(missing);
    t.write("no/such/base/a.rs", "fn found() {}\n");
    // The clock has not moved, so a remembered failure or an empty walk would still hide the new
    // file.
    EXPECT_EQ(names(index.symbols_for_view(missing, missing)), std::set<std::string>{"found"});
}

TEST_F(Store, SeveralBasesGiveANewListOfAllOneBaseItsCachedList) {
    Tree second;
    t.write("a.rs", "fn first() {}\n");
    second.write("b.rs", "fn second() {}\n");
    auto one = index.symbols_for_bases(t.root, {t.root});
    EXPECT_EQ(one.get(), index.symbols_for_view(t.root, t.root).get());

    const fs::path top = t.root.parent_path();
    // The view has to contain both bases, since a base outside it would add nothing. The symbols
    // come in the order in which the bases are given.
    auto both = index.symbols_for_bases(top, {t.root, second.root});
    std::vector<std::string> got;
    for (const auto& s : *both) got.push_back(s.name);
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
    // The first list is still held by both, so a different address proves that a new list was
    // built.
    EXPECT_NE(index.symbols_for_bases(top, {t.root, second.root}).get(), both.get());
    EXPECT_TRUE(index.symbols_for_bases(top, {})->empty());
    // One missing base fails the whole call, and the symbols of the good base are not returned
    // alone.
    EXPECT_NE(error_text([&] { index.symbols_for_bases(top, {t.root, t.path("missing")}); }), "no error");
}

TEST_F(Store, AnInvalidUtf8FolderNameIsShownWithTheReplacementCharacter) {
    t.write(std::string("d\xff/a.rs"), "fn odd() {}\n");
    auto list = view();
    ASSERT_EQ(defs(list).size(), 1u);
    // The three bytes are U+FFFD in UTF-8. Only the shown path is changed: the file was found and
    // read under its raw name.
    EXPECT_EQ(defs(list)[0], "d\xEF\xBF\xBD/a.rs:function odd@1");
    auto whole = index.symbols_for_view(t.root, t.path(std::string("d\xff/a.rs")));
    EXPECT_EQ(defs(whole)[0], t.root.string() + "/d\xEF\xBF\xBD/a.rs:function odd@1");
}

TEST_F(Store, ManyFilesAreParsedAcrossThreadsWithoutLosingAny) {
    std::set<std::string> want;
    for (int i = 0; i < 120; ++i) {
        t.write("m/f" + std::to_string(i) + ".py", "def fn_" + std::to_string(i) + "():\n    pass\n");
        want.insert("fn_" + std::to_string(i));
    }
    // Each file defines a name of its own, so comparing whole sets catches a lost file as well as
    // an extra symbol.
    EXPECT_EQ(names(view()), want);
    // The comparison ignores case and a trailing slash but respects folder borders: /a/bc starts
    // with the text /a/b without lying inside it.
    EXPECT_TRUE(code_index::is_within_or_eq("/A/b", "/a/B/c"));
    EXPECT_TRUE(code_index::is_within_or_eq("/a/b/", "/a/b"));
    EXPECT_FALSE(code_index::is_within_or_eq("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace velmora::test
