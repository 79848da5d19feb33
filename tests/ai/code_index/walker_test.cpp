// The source walker over real trees: which files the index walk keeps (with
// git as the oracle of the ignore files), languages, the thread budget, the
// size probe and the line search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

#include "ai/code_index/walker.hpp"
#include "core/error.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace walker_test {

namespace w = code_index::walker;

// Runs the source walker over small real trees and compares what it returns with what each test
// expects. Each test fills a Tree, calls a walk, the probe or the search on it, and turns the
// resulting paths back into names relative to the root. The helper here returns a set, so it hides
// order; a test that cares about order builds a vector instead. Other tests need no files: they
// ask for the language of a bare path, or share a thread budget among waiting threads.
std::set<std::string> rels(const Tree& t, const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const auto& p : paths) out.insert(t.rel(p));
    return out;
}

TEST(IndexWalk, leaves_out_generated_dependency_secret_test_large_and_linked_files) {
    Tree t;
    t.write("src/main.rs", "fn main() {}\n");
    t.write("src/app.min.js");
    t.write("src/app.js");
    t.write("node_modules/x/index.js");
    t.write(".env.local");
    t.write("id_rsa.pub");
    // The .py ending would make this a source file, yet it is still left out: the name rule for
    // keys wins over the language.
    t.write("id_rsa_backup.py");
    t.write("config/secrets.yaml");
    t.write("service-account-ci.json");
    t.write("tests/a_test.py");
    t.write("lib/a_test.py");
    t.write("dist/bundle.js");
    t.write("README.md");
    t.write("Dockerfile");
    // The limit is inclusive: big.c is one byte over kMaxFileBytes and goes, edge.c is exactly at
    // it and stays.
    t.write("big.c", std::string(w::kMaxFileBytes + 1, 'x'));
    t.write("edge.c", std::string(w::kMaxFileBytes, 'x'));
    // Both links lead to files the walk keeps under their real paths. Following them would add
    // link.rs or linked_dir/main.rs to the result, so the exact set below catches it.
    fs::create_symlink(t.path("src/main.rs"), t.path("link.rs"));
    fs::create_directory_symlink(t.path("src"), t.path("linked_dir"));

    // Dockerfile is missing because it has no index language, while README.md stays as markdown, a
    // kind that is indexed but not parsed.
    const std::set<std::string> base = {"README.md", "edge.c", "src/app.js", "src/main.rs"};
    EXPECT_EQ(rels(t, w::walk_index_files(t.root, {}, false)), base);

    // The last argument lets test files in, both those in a tests folder and those known only by
    // name, such as lib/a_test.py.
    auto with_tests = base;
    with_tests.insert({"tests/a_test.py", "lib/a_test.py"});
    EXPECT_EQ(rels(t, w::walk_index_files(t.root, {}, true)), with_tests);

    // The user's rules come last: "!dist/" takes dist back; others add to the built-in ones.
    auto with_dist = base;
    // The rule is passed as "  !dist/ " and still works, so rules are trimmed, and the empty rule
    // between the two has no effect. "*.md" then takes README.md away.
    with_dist.insert("dist/bundle.js");
    with_dist.erase("README.md");
    EXPECT_EQ(rels(t, w::walk_index_files(t.root, {"  !dist/ ", "", "*.md"}, false)), with_dist);

    // Sorted by path, component by component ("src/a" before "src-x").
    t.write("src-x/a.c");
    // A plain string comparison would put src-x/a.c before src/app.js, since '-' sorts before '/'.
    // Comparing whole components puts "src" ahead of "src-x".
    auto walked = w::walk_index_files(t.root, {}, false);
    std::vector<std::string> order;
    for (auto& p : walked) order.push_back(t.rel(p));
    EXPECT_EQ(order, (std::vector<std::string>{"README.md", "edge.c", "src/app.js", "src/main.rs", "src-x/a.c"}));

    // A root that is a file is walked as itself.
    EXPECT_EQ(w::walk_index_files(t.path("src/app.min.js"), {}, false), std::vector<fs::path>{t.path("src/app.min.js")});
}

TEST(IndexWalk, velmoraignore_counts_for_the_index_walk_and_the_probe_only) {
    Tree t;
    t.write(".velmoraignore", "private/\n");
    t.write("private/p.c", std::string(100, 'x'));
    t.write("pub/q.c", std::string(10, 'x'));
    // Unlike .velmoraignore, a .ignore file counts for both walks: pub/skip.go is missing from
    // each of the results below, while private/p.c comes back in the source walk.
    t.write(".ignore", "*.go\n");
    t.write("pub/skip.go");
    EXPECT_EQ(rels(t, w::walk_index_files(t.root, {}, false)), (std::set<std::string>{"pub/q.c"}));
    // Had the probe counted private/p.c it would report 2 files and 110 bytes, so the numbers show
    // that it applies the same rules as the index walk.
    auto probe = w::probe_index_size(t.root, {}, false, 1000);
    EXPECT_EQ(probe.files, 1u);
    EXPECT_EQ(probe.bytes, 10u);
    EXPECT_FALSE(probe.exceeded);
    EXPECT_EQ(rels(t, w::walk_source_files(t.root)), (std::set<std::string>{"private/p.c", "pub/q.c"}));
    // The folder's parent's ignore files count too.
    Tree outer;
    outer.write(".ignore", "inner_only.py\n");
    outer.write("proj/inner_only.py");
    outer.write("proj/kept.py");
    EXPECT_EQ(rels(outer, w::walk_source_files(outer.path("proj"))), (std::set<std::string>{"proj/kept.py"}));
}

// The tree holds 50 files of 100 bytes, 5000 bytes in all. With a limit of 250, three files (300
// bytes) are enough to pass it. The checks ask only for more than 250 bytes and fewer than 50
// files, so the exact stopping point is left open.
TEST(IndexWalk, probe_stops_past_its_limit) {
    Tree t;
    for (int i = 0; i < 50; ++i) t.write("f" + std::to_string(i) + ".c", std::string(100, 'x'));
    auto probe = w::probe_index_size(t.root, {}, false, 250);
    EXPECT_TRUE(probe.exceeded);
    EXPECT_GT(probe.bytes, 250u);
    EXPECT_LT(probe.files, 50u);
    // A total equal to the limit does not count as exceeded; only going past it does.
    auto whole = w::probe_index_size(t.root, {}, false, 5000);
    EXPECT_EQ(whole.files, 50u);
    EXPECT_EQ(whole.bytes, 5000u);
    EXPECT_FALSE(whole.exceeded);
    // A root that is a file is probed too, and the file that breaks the limit is still counted:
    // 100 bytes against 99 gives one file and exceeded.
    auto one = w::probe_index_size(t.path("f1.c"), {}, false, 99);
    EXPECT_EQ(one.files, 1u);
    EXPECT_TRUE(one.exceeded);
}

TEST(IndexWalk, an_unreadable_folder_fails_the_walk_with_its_error) {
    Tree t;
    t.write("ok/a.c");
    t.write("closed/b.c");
    ::chmod(t.root.c_str(), 0755);
    ::chmod(t.path("ok").c_str(), 0755);
    ::chmod(t.path("closed").c_str(), 0);
    // As root every folder is readable: the walk runs as nobody.
    const bool root = ::geteuid() == 0;
    // Only the effective user changes, so the process can take root back afterwards. The 0755
    // modes set above let the other user enter the tree, which leaves closed as the one folder it
    // cannot read.
    if (root) ASSERT_EQ(::seteuid(65534), 0);
    // The outcomes are only stored here and compared after the switch back, so a failed comparison
    // never happens under the changed user.
    auto walk_error = error_text([&] { w::walk_index_files(t.root, {}, false); });
    auto source_error = error_text([&] { w::walk_source_files(t.root); });
    auto probe = w::probe_index_size(t.root, {}, false, 1000);
    // This must come before the test ends, because the Tree destructor needs the owner's rights to
    // remove the folder.
    if (root) ASSERT_EQ(::seteuid(0), 0);
    EXPECT_EQ(walk_error, t.path("closed").native() + ": Permission denied");
    EXPECT_EQ(source_error, walk_error);
    EXPECT_EQ(probe.files, 1u);  // the probe skips what it cannot read
}

// Every ignore source of git (nested .gitignore files, info/exclude, the
// global excludes file) against git's own answer over 238 paths.
TEST(IndexWalk, ignore_files_agree_with_git) {
    // HOME and XDG_CONFIG_HOME point into this tree, so git and the walker read the same global
    // excludes file, xdg/git/ignore, and not the one of whoever runs the test.
    Tree home;
    ScopedEnv h("HOME", home.root.native());
    ScopedEnv x("XDG_CONFIG_HOME", (home.root / "xdg").native());
    home.write("xdg/git/ignore", "global_*.rs\n");
    Tree t;
    ASSERT_EQ(sh("git init -q " + t.root.native()), 0);
    t.write(".gitignore",
            "# a comment\n*.gen.c\n/rootonly.py\ndocs/**/*.rs\n!docs/keep/**/*.rs\na/**/b/*.go\ntmp/\nlogs/*\n"
            "!logs/important.js\nca[bt].py\nx?.c\n\\#hash.c\ntrail.py   \n**/deep/*.py\nsub/\n[!m]ain.c\n");
    // The last matching rule wins: "!app*.js" brings back app.js and apple.js, then "app.js" drops
    // the first again. "!keep.js" does nothing for src/sub/keep.js, because the root rule "sub/"
    // shuts out that whole folder.
    t.write("src/.gitignore", "*.js\n!keep.js\n/local.c\n!app*.js\napp.js\n");
    // A deeper file overrides the root one, so t.gen.c is ignored elsewhere but kept in lib/ and
    // lib/deep/.
    t.write("lib/.gitignore", "!*.gen.c\n");
    t.write(".git/info/exclude", "excluded_*.py\n");
    const std::vector<std::string> dirs = {"",      "src/",  "src/sub/", "docs/", "docs/keep/", "docs/keep/x/", "a/",
                                           "a/b/",  "a/x/b/", "tmp/",    "logs/", "lib/deep/",  "deep/",        "lib/"};
    const std::vector<std::string> names = {"main.c",   "rain.c",     "x1.c",      "xy.c",           "cab.py",
                                            "cax.py",   "rootonly.py", "t.gen.c",  "mod.rs",         "f.go",
                                            "keep.js",  "app.js",     "local.c",   "excluded_a.py",  "global_b.rs",
                                            "important.js", "#hash.c", "apple.js"};
    // Fourteen folders times eighteen names give 252 paths, and trail.py makes 253. It tests that
    // the blanks after the rule "trail.py   " are dropped.
    std::vector<std::string> all;
    for (const auto& d : dirs)
        for (const auto& n : names) all.push_back(d + n);
    t.write("trail.py");
    all.push_back("trail.py");
    for (const auto& p : all) t.write(p);
    ASSERT_GE(all.size(), 200u);

    // git's view: the untracked files it does not ignore.
    std::set<std::string> git_kept;
    // The listing runs before paths.txt is written, so that helper file is not part of it.
    std::istringstream listed(capture("cd " + t.root.native() + " && git ls-files --others --exclude-standard"));
    for (std::string line; std::getline(listed, line);)
        if (!line.ends_with(".gitignore")) git_kept.insert(line);
    // capture returns an empty string when the command prints nothing, for instance when git
    // fails; comparing against that would say nothing about the walker.
    ASSERT_FALSE(git_kept.empty());
    // check-ignore agrees path by path with the listing.
    std::set<std::string> git_ignored;
    std::string input;
    for (const auto& p : all) input += p + "\n";
    t.write("paths.txt", input);
    // check-ignore prints just the paths that are ignored, so for each path exactly one of the two
    // git answers must hold it.
    std::istringstream ignored(capture("cd " + t.root.native() + " && git check-ignore --stdin < paths.txt"));
    for (std::string line; std::getline(ignored, line);) git_ignored.insert(line);
    std::size_t agreed = 0;
    for (const auto& p : all) {
        bool kept_by_git = git_kept.count(p) > 0;
        EXPECT_NE(kept_by_git, git_ignored.count(p) > 0) << p;
        agreed += kept_by_git != (git_ignored.count(p) > 0);
    }
    EXPECT_EQ(agreed, all.size());

    // The source walk is used because the index walk also applies built-in rules, such as the one
    // for test files, which git knows nothing about.
    auto ours = rels(t, w::walk_source_files(t.root));
    for (const auto& p : all) EXPECT_EQ(ours.count(p) > 0, git_kept.count(p) > 0) << p;
    // Outside a repository .gitignore files mean nothing.
    fs::remove_all(t.path(".git"));
    // The equal count also shows that paths.txt and the ignore files themselves are not returned
    // as source files.
    EXPECT_EQ(rels(t, w::walk_source_files(t.root)).size(), all.size());
}

// A broken rule stops the walk with an error that quotes it, rather than being dropped. In the
// second case the C++ literal is x followed by a single backslash, which has nothing left to
// escape.
TEST(IndexWalk, a_user_rule_that_cannot_match_is_refused) {
    Tree t;
    EXPECT_EQ(error_text([&] { w::walk_index_files(t.root, {"src/[ab"}, false); }),
              "invalid ignore rule src/[ab: unclosed character class");
    EXPECT_EQ(error_text([&] { w::walk_index_files(t.root, {"x\\"}, false); }),
              "invalid ignore rule x\\: trailing backslash");
}

TEST(Languages, parse_languages_and_index_only_kinds) {
    struct Case {
        std::string name;
        std::optional<std::string_view> parse, index;
    };
    // Empty braces mean no language. build.gradle has one for the index but none for the parser,
    // and endings match in either case, as in A.TSX and s.PS1.
    const std::vector<Case> cases = {
        {"GNUmakefile", "make", "make"},  {"Makefile", "make", "make"},  {"rules.mk", "make", "make"},
        {"Dockerfile", {}, {}},           {"notes.MD", {}, "markdown"},  {"run.bat", "bash", "bash"},
        {"main.tfvars", "hcl", "hcl"},    {"x.jsonc", "json", "json"},   {"A.TSX", "tsx", "tsx"},
        {"k.cuh", "cpp", "cpp"},          {"s.PS1", "powershell", "powershell"},
        {"build.gradle", {}, "groovy"},   {"app.env", {}, "config"},     {".env", {}, {}},
        {"x.unknown", {}, {}},            {"noext", {}, {}},             {"t.rake", "ruby", "ruby"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(w::language_for_path(fs::path("/p") / c.name), c.parse) << c.name;
        EXPECT_EQ(w::index_language_for_path(fs::path("/p") / c.name), c.index) << c.name;
    }
}

TEST(WalkBudget, a_quarter_of_the_threads_at_most_eight_and_one_thread_after_the_wait) {
    // A quarter of 8 is 2 and of 16 is 4; 64 would give 16 and is capped at 8, while 2 and 3 would
    // give 0 and are raised to 1.
    for (auto [total, threads] : std::vector<std::pair<std::size_t, std::size_t>>{{8, 2}, {2, 1}, {64, 8}, {16, 4}, {3, 1}}) {
        w::WalkBudget budget(total);
        auto p = budget.acquire();
        EXPECT_EQ(p.threads(), threads) << total;
        EXPECT_EQ(budget.available(), total - threads);
    }
    // Eight threads in two-thread permits: the fifth walk waits, then walks with one.
    w::WalkBudget budget(8, std::chrono::milliseconds(300));
    std::vector<w::WalkPermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(budget.acquire());
    EXPECT_EQ(budget.available(), 0u);
    // Nothing is free, so this returns after the 300 ms wait with one thread that was not taken
    // from the budget. That is why available() is 8 below, and not 9, once the held permits are
    // gone.
    auto late = budget.acquire();
    EXPECT_EQ(late.threads(), 1u);
    EXPECT_EQ(late.taken(), 0u);
    held.clear();
    EXPECT_EQ(budget.available(), 8u);
    // A waiter gets its threads as soon as a permit is dropped (long before its wait ends).
    w::WalkBudget patient(8, std::chrono::seconds(20));
    for (int i = 0; i < 4; ++i) held.push_back(patient.acquire());
    auto waiter = std::async(std::launch::async, [&] { return patient.acquire().threads(); });
    // Gives the other thread time to start waiting. Should it be slower, it still finds the two
    // freed threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.pop_back();
    EXPECT_EQ(waiter.get(), 2u);
    // held is declared before patient and is destroyed after it, so the permits are given back
    // here while their budget still exists.
    held.clear();
}

TEST(WalkBudget, a_waiter_whose_wait_ends_passes_the_turn_on) {
    w::WalkBudget budget(4, std::chrono::milliseconds(3000));
    std::vector<w::WalkPermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(budget.acquire());  // one thread each
    auto second = std::async(std::launch::async, [&] { return budget.acquire().taken(); });
    // The second waiter gives up at about 3000 ms. The third starts at about 1500 ms and may wait
    // until 4500, which leaves it some 1500 ms at the head of the queue to get the freed thread.
    // If the second kept its place after giving up, the third would end with 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto third = std::async(std::launch::async, [&] { return budget.acquire().taken(); });
    EXPECT_EQ(second.get(), 0u);  // walked with one thread of its own
    held.pop_back();
    EXPECT_EQ(third.get(), 1u);  // its turn came when the second left, and a thread was freed
}

TEST(LineSearch, limits_globs_one_hit_per_line_and_three_per_file) {
    Tree t;
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "match " + std::to_string(i) + "\n";
    t.write("src/many.rs", ten);
    t.write("Config.TOML", "a = 1\nfoo foo foo\nb = 2\n");
    t.write("src/main.rs", "fn main() {\n    foo();\n}\n");
    t.write("src/other.py", "foo\n");
    // This file matches the glob and contains foo, but is not valid UTF-8, so it gives no hit.
    t.write("bin.rs", std::string("foo \xff\xfe\n"));
    t.write("crlf.rs", "x\r\nfoo\r\ny\r\n");

    // Results come back one list per query, in query order. "^match" hits line after line of
    // many.rs, so the anchors work on each line, not on the whole file.
    auto hits = w::search_files_multi(t.root, {"foo", " match \\d+$|^match"}, std::string("*.{rs,toml}"), std::nullopt);
    ASSERT_EQ(hits.size(), 2u);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (auto& h : hits[0]) got.emplace_back(t.rel(h.path), h.line);
    // The glob "*.{rs,toml}" accepts Config.TOML, so it ignores case, and it keeps src/other.py
    // out. The line with three foo counts once.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"Config.TOML", 2}, {"crlf.rs", 2}, {"src/main.rs", 2}}));
    EXPECT_EQ(hits[0][0].text, "foo foo foo");
    EXPECT_EQ(hits[0][0].before, (std::vector<std::string>{"a = 1"}));
    EXPECT_EQ(hits[0][0].after, (std::vector<std::string>{"b = 2"}));
    EXPECT_EQ(hits[0][1].text, "foo\r");
    EXPECT_EQ(hits[0][2].after, (std::vector<std::string>{"}"}));  // the empty part after the last "\n" is dropped
    ASSERT_EQ(hits[1].size(), 3u);  // three of the ten lines
    EXPECT_EQ(hits[1][0].line, 1u);
    EXPECT_TRUE(hits[1][0].before.empty());
    EXPECT_EQ(hits[1][2].line, 3u);
    EXPECT_EQ(hits[1][2].before, (std::vector<std::string>{"match 1", "match 2"}));
    EXPECT_EQ(hits[1][2].after, (std::vector<std::string>{"match 4", "match 5", "match 6"}));

    // Limits: none 50, 0 as 1, 500 as 200, over a tree of 300 matching files.
    Tree big;
    for (int i = 0; i < 300; ++i) big.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".c", "hit\n");
    // Each file holds a single hit, so the number of hits is the number of files. Zero and
    // negative limits are raised to 1, and 500 is cut to 200.
    for (auto [limit, want] : std::vector<std::pair<std::optional<std::int64_t>, std::size_t>>{
             {std::nullopt, 50}, {0, 1}, {-3, 1}, {500, 200}, {120, 120}}) {
        auto r = w::search_files_multi(big.root, {"hit"}, std::nullopt, limit);
        EXPECT_EQ(r[0].size(), want);
        EXPECT_TRUE(std::is_sorted(r[0].begin(), r[0].end(), [](auto& a, auto& b) { return w::path_less(a.path, b.path); }));
    }
    // A file root: the limit caps hits in it, the glob does not apply.
    auto one = w::search_files_multi(t.path("src/many.rs"), {"match"}, std::string("*.py"), 5);
    EXPECT_EQ(one[0].size(), 5u);
    EXPECT_EQ(one[0].back().after, (std::vector<std::string>{"match 6", "match 7", "match 8"}));
    auto last = w::search_files_multi(t.path("src/many.rs"), {"match 10"}, std::nullopt, std::nullopt);
    ASSERT_EQ(last[0].size(), 1u);
    EXPECT_TRUE(last[0][0].after.empty());
}

TEST(LineSearch, bad_input_gets_a_clear_error) {
    Tree t;
    t.write("bad.c", "\xff\n");
    // The messages quote trimmed input: " ( " is reported as "(" with offset 1. One blank query
    // refuses the whole search even beside a good one.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { w::search_files_multi(t.root, {}, std::nullopt, std::nullopt); }, "queries is empty"},
        {[&] { w::search_files_multi(t.root, {"a", "  "}, std::nullopt, std::nullopt); }, "query is empty"},
        {[&] { w::search_files_multi(t.root, {" ( "}, std::nullopt, std::nullopt); },
         "invalid regex (: missing closing parenthesis at offset 1"},
        {[&] { w::search_files_multi(t.root, {"a"}, std::string(" {a,b "), std::nullopt); },
         "invalid glob: unclosed '{' in {a,b"},
        {[&] { w::search_files_multi(t.path("bad.c"), {"a"}, std::nullopt, std::nullopt); },
         "read " + t.path("bad.c").native() + " failed: stream did not contain valid UTF-8"},
        {[&] { w::resolve_root("  src/app "); }, "root must be absolute: src/app"},
        {[&] { w::resolve_root(""); }, "root is empty"},
        {[&] { w::resolve_root(t.path("nope").native()); }, "root not found: " + t.path("nope").native()},
        {[&] { w::resolve_root(t.path("bad.c").native()); }, "root is not a directory: " + t.path("bad.c").native()},
    };
    for (const auto& [fn, want] : cases) EXPECT_EQ(error_text(fn), want);
    // A search root may be a file, which resolve_root has just refused, and the blanks around it
    // are trimmed.
    EXPECT_EQ(w::resolve_search_root(" " + t.path("bad.c").native() + " "), t.path("bad.c"));
    // A non-UTF-8 file in a folder is skipped without an error.
    EXPECT_TRUE(w::search_files_multi(t.root, {"."}, std::nullopt, std::nullopt)[0].empty());
}

}  // namespace
}  // namespace velmora::test
