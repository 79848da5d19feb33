// Script runtimes on the search path: scripts standing in for runtimes in
// temporary PATH folders, and the machine's real node, npm and python3.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ai/tools/install/script_runtime.hpp"
#include "core/json/codec.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/work_dir.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace script_runtime_test {

using namespace std::chrono_literals;

// The stream is a temporary, so the script is flushed and closed at the end of its statement. That
// has to come before any run: Linux refuses to execute a file that is still open for writing.
fs::path write_program(const fs::path& dir, const std::string& name, const std::string& body, bool executable = true) {
    fs::create_directories(dir);
    auto file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    // The mode is replaced, not added to. Without the execute bit the file exists and can be found
    // by name, but it cannot be started.
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return file;
}

// The folder of a program on this machine's PATH, or "" when there is none.
std::string machine_dir(const std::string& name) {
    // The lookup reads PATH as it is at the time of the call, so tests must ask for machine
    // folders before an EnvVar replaces it.
    auto found = RuntimeProbe::find({}, {name});
    return found ? found->parent_path().string() : "";
}

// Folder a holds only python and folder b only python3. Although python3 is the first name asked
// for, a/python wins because every name is tried in one folder before the next folder is opened.
TEST(RuntimeProbe, FindWalksFoldersFirstAndNamesSecond) {
    WorkDir root("probe");
    const auto a = root.path / "a", b = root.path / "b";
    write_program(a, "python", "exit 0");
    write_program(b, "python3", "exit 0");
    fs::create_directories(b / "python4");  // a folder is not a program
    {
        EnvVar path("PATH", a.string() + ":" + b.string());
        EXPECT_EQ(RuntimeProbe::find({}, {"python3", "python"}), a / "python");
        EXPECT_EQ(RuntimeProbe::find({}, {"python4"}), std::nullopt);
    }
    {
        EnvVar path("PATH", "");
        EXPECT_EQ(RuntimeProbe::find({}, {"python3"}), std::nullopt);
    }
    {
        // The name sh is present on practically every POSIX machine, so a fall-back to some
        // default search path would show up here.
        EnvVar path("PATH", std::nullopt);
        EXPECT_EQ(RuntimeProbe::find({}, {"sh"}), std::nullopt);
    }
}

TEST(RuntimeProbe, VerifiedNeedsExitZeroWithinTheLimitAndThePrefixOnStdout) {
    WorkDir root("probe");
    struct Case {
        std::string name;
        std::string body;
        // With nullopt the exit status alone decides, which is why stderr_no_prefix and silent_ok
        // pass with nothing on stdout.
        std::optional<std::string> prefix;
        bool ok;
    };
    // In blank_lines, printf writes an empty line and a line of spaces and a tab before the
    // version. It passes, so the prefix is compared with the first line that has text. The nonzero
    // case prints a fitting version and still fails on its exit status of 1.
    const Case cases[] = {
        {"blank_lines", "printf '\\n  \\t\\nPython 3.11.2\\n'", "Python 3", true},
        {"python2", "echo 'Python 2.7.18'", "Python 3", false},
        {"stderr_only", "echo 'Python 3.11.2' >&2", "Python 3", false},
        {"stderr_no_prefix", "echo 'Python 3.11.2' >&2", std::nullopt, true},
        {"lower_case", "echo 'python 3.11'", "Python 3", false},
        {"nonzero", "echo 'Python 3.11.2'; exit 1", "Python 3", false},
        {"nonzero_plain", "exit 2", std::nullopt, false},
        {"silent_ok", "exit 0", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prog = write_program(root.path, c.name, c.body);
        auto got = run_async(RuntimeProbe::verified(prog, {"--version"}, c.prefix));
        EXPECT_EQ(got.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*got, prog);
    }
    // The body would exit with 0, so the missing execute bit is the only thing that can fail this
    // one.
    auto plain = write_program(root.path, "deno", "exit 0", false);
    EXPECT_EQ(run_async(RuntimeProbe::verified(plain, {"--version"}, std::nullopt)), std::nullopt);
    // An absent program gives an absent result, so what find returns can be handed on without a
    // test in between.
    EXPECT_EQ(run_async(RuntimeProbe::verified(std::nullopt, {"--version"}, std::nullopt)), std::nullopt);
}

// Whether a process of this machine has `text` in its command line.
bool any_process_runs(const std::string& text) {
    // With the error code, a /proc that cannot be opened gives an empty listing instead of an
    // exception, and the answer is then false.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Only folders named entirely in digits belong to processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open. The stream then fails, the line
        // reads as empty and the loop goes on.
        std::ifstream in(e.path() / "cmdline");
        // Arguments in cmdline are separated by NUL bytes, so the text must lie within one
        // argument to be found, as a program's path does.
        const std::string line{std::istreambuf_iterator<char>(in), {}};
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The sleeper runs in a sandbox of its own, its pid one of that sandbox's:
// it is known by its command line.
TEST(RuntimeProbe, ASleeperFailsTheCheckAndIsKilled) {
    WorkDir root("probe");
    // In the temporary folder, which the sandbox's commands write.
    const fs::path ran = fs::temp_directory_path() / ("velmora-sleeper-" + std::to_string(::getpid()));
    // The destructor also clears the marker when the ASSERT below leaves the test early. Removing
    // a file that was never made is not an error.
    struct Remove {
        fs::path at;
        ~Remove() { fs::remove(at); }
    } remove_ran{ran};
    // The marker is written before the sleep, and the version printed after it would fit the
    // prefix. A check that waited the 6 seconds out would therefore succeed.
    auto prog = write_program(root.path, "slow", "echo started > '" + ran.string() + "'; sleep 6; echo 'Python 3.11'");
    EXPECT_EQ(run_async(RuntimeProbe::verified(prog, {"--version"}, std::string("Python 3"))), std::nullopt);
    // The marker shows that the script did start, so the empty result above comes from the time
    // limit and not from a failed launch.
    ASSERT_TRUE(fs::exists(ran));
    EXPECT_FALSE(any_process_runs(prog.string()));
}

TEST(RuntimeProbe, DetectFindsTheMachinesNodeNpmAndPython) {
    const auto node = machine_dir("node"), npm = machine_dir("npm"), python = machine_dir("python3");
    if (node.empty() || npm.empty() || python.empty()) GTEST_SKIP() << "node, npm or python3 missing here";
    WorkDir root("probe");
    const auto fake = root.path / "fake";
    write_program(fake, "deno", "exit 0", false);  // found, cannot start
    // The fake folder comes first, so its deno is met before one that may lie beside the real
    // node.
    EnvVar path("PATH", fake.string() + ":" + node + ":" + npm + ":" + python);
    LogCapture log;
    auto probe = run_async(RuntimeProbe::detect());
    EXPECT_EQ(probe.deno, std::nullopt);
    ASSERT_TRUE(probe.node && probe.npm && probe.python);
    EXPECT_EQ(*probe.node, fs::path(node) / "node");
    // The folders of node and npm come before that of python3 and may hold a Python too, so the
    // expected path is looked up again rather than built from the python folder.
    EXPECT_EQ(probe.python, RuntimeProbe::find({}, {"python3", "python"}));  // the first on this PATH
    EXPECT_EQ(log.count("[ai] 本机运行时探测 deno=- node=" + probe.node->string() + " npm=" + probe.npm->string() +
                        " python=" + probe.python->string()),
              1u);
    // Deno is left out because its check failed, and Node is listed because both node and npm were
    // found.
    const std::vector<ScriptRuntime> all{ScriptRuntime::Node, ScriptRuntime::Python, ScriptRuntime::Js};
    EXPECT_EQ(RuntimeProbe::available(probe, false), all);
}

TEST(RuntimeProbe, NodeWithoutNpmIsNoNodeRuntime) {
    const auto node = machine_dir("node");
    if (node.empty()) GTEST_SKIP() << "node missing here";
    WorkDir root("probe");
    // Only node in a folder of its own; python3 there speaks version 2.
    fs::create_directories(root.path / "bin");
    // A link is used because npm often lies beside the real node, and putting that folder on PATH
    // would bring it in.
    fs::create_symlink(fs::path(node) / "node", root.path / "bin" / "node");
    write_program(root.path / "bin", "python3", "echo 'Python 2.7.18'");
    write_program(root.path / "bin", "python", "echo 'Python 3.11.2'");
    EnvVar path("PATH", (root.path / "bin").string());
    LogCapture log;
    auto probe = run_async(RuntimeProbe::detect());
    EXPECT_EQ(probe.npm, std::nullopt);
    EXPECT_EQ(probe.python, std::nullopt);  // no fall-back to "python" once python3 was found
    EXPECT_EQ(log.count("[ai] 本机运行时探测 deno=- node=" + (root.path / "bin" / "node").string() + " npm=- python=-"),
              1u);
    // The log line above shows that node itself was found. It still does not count as a runtime,
    // since npm is missing.
    const std::vector<ScriptRuntime> only_js{ScriptRuntime::Js};
    EXPECT_EQ(RuntimeProbe::available(probe, false), only_js);
}

// This npm starts and exits with 0, so only the absence of node can explain the empty result.
TEST(RuntimeProbe, NpmIsLookedForOnlyBesideANode) {
    WorkDir root("probe");
    write_program(root.path / "bin", "npm", "echo 10.0.0");
    EnvVar path("PATH", (root.path / "bin").string());
    auto probe = run_async(RuntimeProbe::detect());
    EXPECT_EQ(probe.node, std::nullopt);
    EXPECT_EQ(probe.npm, std::nullopt);
}

TEST(RuntimeProbe, WithoutPathOnlyTheEngineIsLeft) {
    EnvVar path("PATH", std::nullopt);
    auto probe = run_async(RuntimeProbe::detect());
    EXPECT_FALSE(probe.deno || probe.node || probe.npm || probe.python);
    const std::vector<ScriptRuntime> only_js{ScriptRuntime::Js};
    EXPECT_EQ(RuntimeProbe::available(probe, false), only_js);
    // The flag adds Deno even though the probe found none, and puts it at its usual place in
    // front.
    const std::vector<ScriptRuntime> with_deno{ScriptRuntime::Deno, ScriptRuntime::Js};
    EXPECT_EQ(RuntimeProbe::available(probe, true), with_deno);
}

TEST(RuntimeProbe, AvailableKeepsItsOrderWhateverWasFound) {
    // The fields are filled in the order deno, node, npm, python. The test creates none of these
    // files: available goes by which fields are set.
    RuntimeProbe all{fs::path("/x/deno"), fs::path("/x/node"), fs::path("/x/npm"), fs::path("/x/python3")};
    const std::vector<ScriptRuntime> every{ScriptRuntime::Deno, ScriptRuntime::Node, ScriptRuntime::Python,
                                           ScriptRuntime::Js};
    EXPECT_EQ(RuntimeProbe::available(all, false), every);
    RuntimeProbe npm_only;
    // This is the reverse of a node without npm: npm alone gives no Node entry either.
    npm_only.npm = fs::path("/x/npm");
    npm_only.python = fs::path("/x/python3");
    const std::vector<ScriptRuntime> python_js{ScriptRuntime::Python, ScriptRuntime::Js};
    EXPECT_EQ(RuntimeProbe::available(npm_only, false), python_js);
}

TEST(ScriptRuntimeJson, WireNamesBothWays) {
    const std::vector<ScriptRuntime> every{ScriptRuntime::Deno, ScriptRuntime::Node, ScriptRuntime::Python,
                                           ScriptRuntime::Js};
    EXPECT_EQ(json::to_text(every), R"(["deno","node","python","js"])");
    // Reading the names in reverse order shows that each value follows its name and not its
    // position.
    EXPECT_EQ(json::from_text<std::vector<ScriptRuntime>>(R"(["js","python","node","deno"])"),
              std::vector<ScriptRuntime>(every.rbegin(), every.rend()));
    try {
        json::from_text<ScriptRuntime>(R"("bun")");
        // Reached only when the unknown name was read without an exception.
        ADD_FAILURE() << "read bun";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("unknown variant `bun`"), std::string::npos) << text;
        for (const char* name : {"deno", "node", "python", "js"}) EXPECT_NE(text.find(name), std::string::npos) << text;
    }
    EXPECT_EQ(script_runtime_name(ScriptRuntime::Python), "python");
}

}  // namespace
}  // namespace velmora::test
