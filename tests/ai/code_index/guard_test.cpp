// The index folder guard and the scope of a target path.
#include <gtest/gtest.h>

#include "ai/code_index/index_guard.hpp"
#include "ai/code_index/index_scope.hpp"
#include "core/error.hpp"
#include "tree.hpp"

namespace velmora::test {
namespace guard_test {

namespace g = code_index::index_guard;
namespace s = code_index::index_scope;

// Checks which folders may serve as index roots and how a target path is matched to the roots
// already configured. refusal() folds both outcomes of validate_index_dir into one string, the
// returned path behind "accepted " or the message of the thrown Error, so that a single table can
// cover them. The second test passes whole lists through normalize_index_dirs, which collects
// errors instead of throwing. The last one resolves a target to scopes and hands those to
// scan_bases to get the folders to walk.
std::string refusal(const std::string& path) {
    try {
        return "accepted " + g::validate_index_dir(path);
    } catch (const Error& e) {
        return e.message();
    }
}

TEST(IndexGuard, refuses_roots_home_system_and_artifact_folders) {
    Tree t;
    t.mkdir("home/name/src/app");
    t.mkdir("proj/node_modules/pkg/src");
    // The mixed-case names Build and GEN expect the same refusal as node_modules, so letter case
    // must not matter here.
    for (auto d : {"proj/node_modules", "proj/Build", "proj/cmake-build-debug", "proj/x.xcodeproj", "proj/a.egg-info", "proj/GEN"})
        t.mkdir(d);
    t.write("proj/file.c");
    // Makes a folder of the tree the home directory, so the home rule can be tested without
    // touching the real one. It has to be set before the first refusal() call.
    ScopedEnv home("HOME", t.path("home/name").native());
    const std::string top = "a drive root or top-level system directory cannot be selected; choose a specific project directory: ";
    const std::string sys = "system directories cannot be used as index directories: ";
    const std::string art = "build artifact/dependency directories are not indexed; choose the project source directory: ";
    const std::string own = "the user home directory itself cannot be selected; choose a specific project directory: ";
    // The messages repeat the path as it was given, so the home folder with a trailing slash keeps
    // that slash. The ban on the home directory covers the folder itself and not the projects
    // below it. Likewise pkg/src inside node_modules is accepted: the artifact rule looks at the
    // name of the chosen folder, not at its parents.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/", top + "/"},
        {"/tmp", top + "/tmp"},
        {"  ", "directory is empty"},
        {"src/app", "must be an absolute path: src/app"},
        {t.path("nope").native(), "directory does not exist: " + t.path("nope").native()},
        {t.path("proj/file.c").native(), "not a directory: " + t.path("proj/file.c").native()},
        {t.path("home/name").native(), own + t.path("home/name").native()},
        {t.path("home/name").native() + "/", own + t.path("home/name").native() + "/"},
        {t.path("home/name/src/app").native(), "accepted " + t.path("home/name/src/app").native()},
        {"/usr/local/src", sys + "/usr/local/src"},
        {"/USR/share", "directory does not exist: /USR/share"},
        {"/proc/1", sys + "/proc/1"},
        {"/etc/ssl", sys + "/etc/ssl"},
        {"/var/lib", sys + "/var/lib"},
        {"/sys/kernel", sys + "/sys/kernel"},
        {t.path("proj/node_modules/pkg/src").native(), "accepted " + t.path("proj/node_modules/pkg/src").native()},
    };
    // Keep this list in step with the mkdir loop above; the artifact refusal is expected for
    // folders that exist.
    for (auto d : {"proj/node_modules", "proj/Build", "proj/cmake-build-debug", "proj/x.xcodeproj", "proj/a.egg-info", "proj/GEN"})
        cases.emplace_back(t.path(d).native(), art + t.path(d).native());
    for (const auto& [path, want] : cases) EXPECT_EQ(refusal(path), want) << path;
    // System folders in any letter case, by their normalised form.
    EXPECT_TRUE(g::is_ancestor("/P/A", "/p/a/b"));
    // The ancestor must end at a path separator: "/a/bc" begins with the same characters, but what
    // follows "/a/b" is "c".
    EXPECT_FALSE(g::is_ancestor("/a/b", "/a/bc"));
    // A trailing slash adds no component, and a folder is not its own ancestor.
    EXPECT_FALSE(g::is_ancestor("/a/b", "/a/b/"));
    EXPECT_EQ(g::normalize("C:\\Work\\Proj\\"), "c:/work/proj");
    // Trailing slashes are dropped, except that the root keeps one instead of becoming an empty
    // string.
    EXPECT_EQ(g::normalize("///"), "/");
}

TEST(IndexGuard, a_list_keeps_five_unnested_folders_in_order) {
    Tree t;
    for (auto d : {"p/a/b", "p/c", "p/d", "p/e", "p/f", "p/g", "p/h"}) t.mkdir(d);
    auto P = [&](const std::string& r) { return t.path(r).native(); };
    // Blank entries and the repeated p/a with a trailing slash vanish without an error. p/a/b and
    // "rel" are reported and use up no place, so p/a, p/c, p/d, p/e and p/f fill the five, and p/g
    // and p/h are over the limit.
    auto out = g::normalize_index_dirs({P("p/a"), "", "  ", P("p/a/b"), P("p/a") + "/", P("p/c"), "rel",
                                        P("p/d"), P("p/e"), P("p/f"), P("p/g"), P("p/h")});
    EXPECT_EQ(out.accepted, (std::vector<std::string>{P("p/a"), P("p/c"), P("p/d"), P("p/e"), P("p/f")}));
    EXPECT_EQ(out.errors,
              (std::vector<std::string>{
                  P("p/a/b") + ": nested with already configured " + P("p/a") + "; only one of them can be kept",
                  "rel: must be an absolute path: rel",
                  P("p/g") + ": exceeds the limit of 5 directories",
                  P("p/h") + ": exceeds the limit of 5 directories",
              }));
    // The inner one first: the outer one is refused and names it.
    auto reversed = g::normalize_index_dirs({P("p/a/b"), P("p/a")});
    // The first entry wins, not the outermost, so the order of the list decides which folder is
    // kept.
    EXPECT_EQ(reversed.errors, (std::vector<std::string>{P("p/a") + ": nested with already configured " + P("p/a/b") +
                                                         "; only one of them can be kept"}));
}

TEST(IndexScope, finds_the_covering_folder_or_the_folders_inside) {
    const std::vector<std::string> dirs = {" /p/a ", "/p/b", "/q/Proj"};
    struct Case {
        std::string target;
        s::IndexScope want;
    };
    // A scope pairs a root with a prefix inside it, and nullopt stands for the whole root. The
    // root keeps its configured spelling without the padding, while the prefix is lower-cased and
    // ends in a slash: "/P/A/Src/X/" gives "/p/a" with "src/x/". A target above several roots,
    // such as "/p", returns each of them whole.
    const std::vector<Case> cases = {
        {"/p/a", {{"/p/a", std::nullopt}}},
        {"/P/A/Src/X/", {{"/p/a", "src/x/"}}},
        {"/p", {{"/p/a", std::nullopt}, {"/p/b", std::nullopt}}},
        {"/q/proj/lib", {{"/q/Proj", "lib/"}}},
        {"/p/ab", {}},
        {"/elsewhere", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(s::resolve_index_scope(c.target, dirs), c.want) << c.target;
    EXPECT_TRUE(s::resolve_index_scope("/p/a", {}).empty());
    // With no scope the target itself is scanned; otherwise the roots of the scopes are, as the
    // next check shows.
    EXPECT_EQ(s::scan_bases("/elsewhere", {}), (std::vector<std::filesystem::path>{"/elsewhere"}));
    EXPECT_EQ(s::scan_bases("/p", s::resolve_index_scope("/p", dirs)),
              (std::vector<std::filesystem::path>{"/p/a", "/p/b"}));
    EXPECT_EQ(s::strip_ancestor("/a/b", "/a/bc"), std::nullopt);
    EXPECT_EQ(s::strip_ancestor("/a/b", "/a/b/"), std::nullopt);
    // The closing slash is what keeps "srcx/a.rs" out, since "src" alone would also be the start
    // of that path.
    std::optional<std::string> src = "src/";
    EXPECT_TRUE(s::path_in_prefix("src/lib.rs", src));
    // The candidate is brought to lower case and forward slashes before the comparison.
    EXPECT_TRUE(s::path_in_prefix("SRC\\LIB.RS", src));
    EXPECT_FALSE(s::path_in_prefix("srcx/a.rs", src));
    EXPECT_TRUE(s::path_in_prefix("anything", std::nullopt));
}

}  // namespace
}  // namespace velmora::test
