// The path rules of a sub-agent's scope and its search trackers, case by case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ai/hook/subagent_hooks.hpp"
#include "support/async.hpp"

namespace velmora {
namespace subagent_rules_test {

namespace ka = kiln_agent;
using njson = nlohmann::json;
using Strings = std::vector<std::string>;

TEST(ScopeRules, InsideAndOutside) {
    struct Case {
        Strings scopes;
        std::string path;
        bool outside;
    };
    // Both sides are normalized before they are compared, and one matching scope is enough. For
    // "/repo/a/" and " /repo/a/b " that leaves /repo/a and /repo/a/b, which starts with /repo/a/
    // and is inside. An empty scope list puts every path outside.
    const Case cases[] = {
        {{"/repo/a"}, "/repo/a", false},
        {{"/repo/a"}, "/repo/A/x.txt", false},  // case is ignored
        {{"/repo/a"}, "/repo/ab", true},        // the prefix needs the slash
        {{"/repo/a/"}, " /repo/a/b ", false},
        {{"C:\\repo\\a"}, "c:/REPO/a/x", false},
        {{"C:\\repo\\a"}, "c:/repo/b", true},
        {{"/"}, "/anything/at/all", false},     // the root covers every absolute path
        {{}, "/repo/a", true},
        {{"/x", "/repo/a"}, "/repo/a/deep/file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_rules::outside(c.scopes, c.path), c.outside) << c.path;
    EXPECT_EQ(scope_rules::normalize(" C:\\Repo\\A\\ "), "c:/repo/a");
    // The root becomes an empty string. With the required slash added it is "/", the start of
    // every absolute path, which is how a root scope covers them all.
    EXPECT_EQ(scope_rules::normalize("/"), "");
}

TEST(ScopeRules, TouchedPathsAndJoin) {
    struct Case {
        const char* args;
        Strings paths;
    };
    // A relative path is joined to root, an absolute one ignores it, and root itself is reported
    // only when no path is given. In the command, the value after --file= counts as a path, while
    // //host/share, the lone slash and rel are passed over. List entries without a path are
    // skipped, but an empty path still counts: joined to /r it gives "/r/".
    const Case cases[] = {
        {R"({"path":"src/x.txt"})", {"src/x.txt"}},
        {R"({"root":"/other","path":"src/x.txt"})", {"/other/src/x.txt"}},
        {R"({"root":"/repo/","path":"/abs/y"})", {"/abs/y"}},
        {R"({"cwd":"/tmp","command":"cat /etc/hosts --file=/tmp/x C:\\data //host/share / rel"})",
         {"/tmp", "/etc/hosts", "/tmp/x", "C:\\data"}},
        {R"({"root":"/r","files":[{"path":"a"},{"path":"/b"},{"nope":1},"s"],"edits":[{"path":""}]})",
         {"/r/a", "/b", "/r/"}},
        {R"({"files":[{"path":""}]})", {""}},
        {R"({"root":"/only"})", {"/only"}},
        {R"({"query":"x"})", {}},
        {R"([1,2])", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_rules::touched_paths(njson::parse(c.args)), c.paths) << c.args;
    // Quotes stay part of the token, and a quote that is never closed runs to the end of the text.
    EXPECT_EQ(shell_readonly::tokenize("grep \"a b\" c 'd"), (Strings{"grep", "\"a b\"", "c", "'d"}));
}

TEST(ScopeRules, NarrowingASearchRoot) {
    struct Case {
        const char* tool;
        Strings scopes;
        const char* args;
        // Here nullopt means that no narrowed arguments may come back.
        std::optional<const char*> narrowed;
    };
    const Case cases[] = {
        {"code_search", {"/repo/a"}, R"({"root":"/repo","query":"x"})", R"({"root":"/repo/a","query":"x"})"},
        {"code_search", {"/repo/a", "/repo/b/c"}, R"({"root":"/repo","glob":"*.rs"})",
         R"({"root":"/repo","glob":"{a,b/c}/**"})"},
        {"code_search", {"/repo/a", "/repo/b"}, R"({"root":"/repo/"})", R"({"root":"/repo/","glob":"{a,b}/**"})"},
        {"code_map", {"/repo/a", "/repo/b"}, R"({"root":"/repo"})", std::nullopt},
        {"code_symbol", {"/repo/A"}, R"({"root":"/repo"})", R"({"root":"/repo/A"})"},
        {"code_search", {"/repo/a"}, R"({"root":"/repo","path":"/repo/x.txt"})", std::nullopt},
        {"code_search", {"/elsewhere"}, R"({"root":"/repo"})", std::nullopt},
        {"file_read", {"/repo/a"}, R"({"root":"/repo"})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = scope_rules::narrow_to_scope(c.tool, c.scopes, njson::parse(c.args));
        if (c.narrowed) {
            // ASSERT leaves the test at once, so the empty optional is never dereferenced on the
            // next line.
            ASSERT_TRUE(got) << c.args;
            EXPECT_EQ(*got, njson::parse(*c.narrowed));
        } else {
            EXPECT_FALSE(got) << c.args;
        }
    }
}

TEST(ScopeRules, DirectoriesAndCommonAncestor) {
    // The folder has to exist on disk because a file is reduced to its parent while a directory
    // stays as it is. The process id keeps parallel runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("scope-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "src");
    std::ofstream(dir / "src" / "main.txt") << "x";
    const std::string d = dir.string();
    // The file, the trailing slash and the upper-case spelling all come down to one directory,
    // kept once in its first spelling. Blank entries and bare slashes are dropped.
    EXPECT_EQ(scope_rules::directories_of({d + "/src/main.txt", d + "/src/", "  ", "///", d + "/SRC"}),
              (Strings{d + "/src"}));
    std::filesystem::remove_all(dir);

    struct Case {
        Strings paths;
        std::optional<std::string> ancestor;
    };
    // Whole segments are compared without regard to case, and the result keeps the spelling and
    // separators of the first path. An empty string means that the paths share only the root,
    // while nullopt means that there is no common ancestor.
    const Case cases[] = {
        {{"/a/b/c", "/A/b/d"}, "/a/b"},
        {{"/x", "/y"}, ""},
        {{"/repo/a"}, "/repo/a"},
        {{"C:\\repo\\a", "c:\\repo\\b"}, "C:\\repo"},
        {{"rel/a", "other/b"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scope_rules::common_ancestor(c.paths), c.ancestor);
}

TEST(SearchTrackers, NoMatchLearnsPerLocationAndStrikes) {
    NoMatchTracker t;
    auto args = [](const char* text) { return njson::parse(text); };
    t.record(args(R"({"query":"Foo","root":"/a"})"), "x\n(no matches)\n");
    t.record(args(R"({"query":"Foo","root":" /A "})"), "(no matches)");  // the same place
    // Two records were made, but " /A " and "/a" are one place, and a keyword is held back only
    // after failing in two.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(t.filter(args(R"({"query":"Foo"})"))));
    t.record(args(R"({"query":"Foo","root":"/b"})"), "(no matches)");
    // Sections of a several-keyword search: the header keyword matches exactly.
    t.record(args(R"({"queries":["Bar","baz","Qux"],"root":"/a"})"),
             "## Bar (0 files)\n(no matches)\n## baz\n  (no matches)  \n## Qux (3 files)\nsrc/q.rs:1");
    // After this call Bar has failed in /a and /b. The lower-case baz has failed only in /a,
    // because neither Baz nor the BAZ header is the same keyword.
    t.record(args(R"({"queries":["Bar","Baz"],"root":"/b"})"), "## Bar (0 files)\n(no matches)\n## BAZ\n(no matches)");
    // A result without the no-match line adds no strike, and it does not clear the earlier ones:
    // Bar is still dropped below.
    t.record(args(R"({"queries":["Bar"],"root":"/c"})"), "found it");

    // Foo is the only keyword, so nothing would be left to search and the call is blocked, even
    // for a root that was never tried.
    auto blocked = t.filter(args(R"({"query":"Foo","root":"/anywhere"})"));
    ASSERT_TRUE(std::holds_alternative<NoMatchTracker::Block>(blocked));
    EXPECT_EQ(std::get<NoMatchTracker::Block>(blocked).dropped, (Strings{"Foo"}));
    // When queries is present it decides, and the single query x is gone from the rewritten
    // arguments. The glob is carried over unchanged.
    auto rewritten = t.filter(args(R"({"query":"x","queries":["Foo","baz","Bar","New"],"glob":"*.c"})"));
    ASSERT_TRUE(std::holds_alternative<NoMatchTracker::Rewrite>(rewritten));
    const auto& r = std::get<NoMatchTracker::Rewrite>(rewritten);
    EXPECT_EQ(r.dropped, (Strings{"Foo", "Bar"}));  // baz found nothing in one place only
    EXPECT_EQ(r.arguments, njson::parse(R"({"queries":["baz","New"],"glob":"*.c"})"));
}

TEST(SearchTrackers, FanoutFromTheThirdSingleFile) {
    FanoutTracker t;
    auto observe = [&](const char* text) { return t.observe(njson::parse(text)); };
    EXPECT_FALSE(observe(R"({"query":"re","root":"/repo/c.txt"})"));
    EXPECT_FALSE(observe(R"({"query":"re","root":"/repo/a.txt"})"));
    EXPECT_FALSE(observe(R"({"query":"re","root":"/repo/a.txt"})"));  // the same file again
    EXPECT_FALSE(observe(R"({"query":"re","root":"/repo/x.txt","glob":"*.txt"})"));  // another glob
    EXPECT_FALSE(observe(R"({"query":"re","root":"/repo/src"})"));  // a directory
    EXPECT_FALSE(observe(R"({"queries":[],"root":"/repo/d.txt"})"));
    // The backslashes are turned into slashes, making this the third distinct file for the same
    // query without a glob, after c.txt and a.txt. The calls in between added nothing to that
    // group.
    auto third = observe(R"({"query":"re","root":"\\repo\\b.txt"})");
    ASSERT_TRUE(third);
    // The list comes back sorted, although the files were seen in the order c, a, b.
    EXPECT_EQ(*third, (Strings{"/repo/a.txt", "/repo/b.txt", "/repo/c.txt"}));
    // Once the limit is reached, a file that was already counted is reported as well.
    EXPECT_TRUE(observe(R"({"query":"re","root":"/repo/a.txt"})"));

    // The text alone decides: the last segment needs an extension, the leading dot of .git does
    // not make one, and a trailing slash marks a directory. Surrounding spaces and case do not
    // matter.
    const std::pair<const char*, bool> roots[] = {{"lib.d", true}, {"/x/.git", false}, {"/x/a.txt/", false},
                                                  {" C:\\Src\\Main.RS ", true}, {"Makefile", false}};
    for (const auto& [root, single] : roots) EXPECT_EQ(is_single_file(root), single) << root;
}

TEST(SearchTrackers, FanoutHookRejectsWithTheBatchRead) {
    auto tracker = std::make_shared<Guarded<FanoutTracker>>();
    SearchFanoutHook hook(tracker);
    auto call = [&](std::string name, std::string args) {
        // The coroutine refers to the parameters of call by reference. That holds because
        // run_async returns the verdict itself, so the coroutine has finished before they are
        // destroyed.
        return test::run_async([&]() -> boost::asio::awaitable<ka::ToolCallVerdict> {
            ka::HookContext ctx(1, std::nullopt);
            const std::string id = "c1";
            const ka::ToolCallView view{name, id, args, id};
            co_return co_await ka::hook_tool_call(hook, ctx, view);
        }());
    };
    for (const char* f : {"/r/a.txt", "/r/b.txt"}) {
        EXPECT_EQ(call("code_search", std::string(R"({"query":"x","root":")") + f + "\"}").action.kind,
                  ka::ToolCallAction::Kind::Continue);
    }
    // Another tool is not counted, and neither are arguments that do not parse. The tracker still
    // stands at two files when code_search asks for c.txt below.
    EXPECT_EQ(call("code_map", R"({"query":"x","root":"/r/c.txt"})").action.kind, ka::ToolCallAction::Kind::Continue);
    EXPECT_EQ(call("code_search", "not json").action.kind, ka::ToolCallAction::Kind::Continue);
    auto v = call("code_search", R"({"query":"x","root":"/r/c.txt"})");
    ASSERT_EQ(v.action.kind, ka::ToolCallAction::Kind::Reject);
    // The reason carries a complete file_read argument with all three files, including the one
    // just refused, so the model can copy it as it stands.
    EXPECT_EQ(v.action.reason,
              "not executed: you are searching single files one by one with the same regex, which uses code_search as "
              "file_read and costs a turn per file. Read these files in one batch to get their full content instead of "
              "searching again: file_read files=[{\"path\": \"/r/a.txt\", \"limit\": 400}, {\"path\": \"/r/b.txt\", "
              "\"limit\": 400}, {\"path\": \"/r/c.txt\", \"limit\": 400}]. Then answer from what you read; code_search "
              "is only for finding things in a directory when you do not know which file they are in.");
}

TEST(SearchTrackers, ScopeGuardLetsThroughWhatItCannotJudge) {
    auto call = [](Strings scope, std::string name, std::string args) {
        // Each call builds a fresh hook, so no case depends on an earlier one.
        ScopeGuardHook hook(std::make_shared<const Strings>(std::move(scope)));
        return test::run_async([&]() -> boost::asio::awaitable<ka::ToolCallVerdict> {
            ka::HookContext ctx(1, std::nullopt);
            const std::string id = "c1";
            const ka::ToolCallView view{name, id, args, id};
            co_return co_await ka::hook_tool_call(hook, ctx, view);
        }());
    };
    using K = ka::ToolCallAction::Kind;
    // An empty scope means no restriction for the hook, unlike scope_rules::outside, which puts
    // every path outside an empty list.
    EXPECT_EQ(call({}, "file_read", R"({"path":"/etc/passwd"})").action.kind, K::Continue);
    EXPECT_EQ(call({"/repo"}, "file_read", "{not json").action.kind, K::Continue);
    EXPECT_EQ(call({"/repo"}, "file_read", R"({"path":"relative/x"})").action.kind, K::Continue);
    // The same relative path can be judged once a root is given: it becomes /other/relative/x,
    // which lies outside /repo.
    EXPECT_EQ(call({"/repo"}, "file_read", R"({"root":"/other","path":"relative/x"})").action.kind, K::Reject);
    // The working folder is inside the scope, but one outside path in the command is enough to
    // refuse the call.
    EXPECT_EQ(call({"/repo"}, "shell_readonly", R"({"cwd":"/repo","command":"cat /etc/hosts"})").action.kind, K::Reject);
    EXPECT_EQ(call({"/"}, "file_read", R"({"path":"/etc/passwd"})").action.kind, K::Continue);
    // The root /repo lies outside /repo/a, yet the call is not refused: narrowing is possible, so
    // it goes on with the smaller root.
    auto narrowed = call({"/repo/a"}, "code_semantic", R"({"root":"/repo"})");
    ASSERT_EQ(narrowed.action.kind, K::Rewrite);
    EXPECT_EQ(narrowed.action.arguments.raw(), njson::parse(R"({"root":"/repo/a"})"));
}

}  // namespace
}  // namespace velmora
