// The audit agent's read-only shell over a real settings row, the machine's
// bash and dash as the shell discovery finds them, and a temporary git
// repository: what the model reads for accepted, refused, slow and failing
// commands.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/tools/task/tool_shell_readonly.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/db_fixture.hpp"
#include "base/runtime.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/service/service_config.hpp"
#include "support/async.hpp"
#include "support/work_dir.hpp"
#include "support/log_capture.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace readonly_shell_test {

using Model = entity::config::Model;


std::string sh(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class ReadonlyShell : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        runtime::start();
        shells = native_shell_platform();
        start_database();
        config = std::make_shared<ConfigService>(started<ConfigDao>(), shells);
        repo = root.path / "repo";
        fs::create_directories(repo);
        // The sandbox hides the data directory that is there; one missing fails its start.
        fs::create_directories(root.path / "data");
        const std::string git = "git -C '" + repo.string() + "' -c user.name=t -c user.email=t@x ";
        sh(git + "init -q && echo hello > '" + repo.string() + "/f' && " + git + "add f && " + git +
           "commit -q -m first");
        hash = sh(git + "log -1 --format=%h");
        if (!hash.empty()) hash.pop_back();
    }
    void use_shell(std::optional<std::string> id) {
        run_async(config->ensure_default_config());
        run_async(config->mutate([id](Model& m) { m.local_shell_id = id; }));
    }
    std::string call(const njson& args, std::chrono::milliseconds limit = ToolShellReadonly::kTimeLimit) {
        const auto tool = ToolShellReadonly(config, std::make_shared<ToolManager>(), shells, limit).as_kiln_tool(nullptr);
        ka::ToolContext ctx;
        auto out = run_async(tool.execute(args.dump(), ctx));
        const auto& c = out.model_content();
        return c.empty() ? "" : std::get<kc::Text>(c[0]).text;
    }
    // Skips the test where the kernel refuses the sandbox.
    bool sandbox_refused(const std::string& answer) {
        return answer.find("the read-only sandbox is unavailable") != std::string::npos;
    }

    WorkDir root{"readonly-shell"};
    EnvVar data_env{"VELMORA_DATA_DIR", (root.path / "data").string()};
    std::shared_ptr<ShellDiscover> shells;
    std::shared_ptr<ConfigService> config;
    fs::path repo;
    std::string hash;
};

const std::string kReadOnlyTail =
    ". This is a read-only shell that only runs whitelisted read-only commands; if changes are needed, describe them "
    "in the report for the main agent.";

TEST_F(ReadonlyShell, RunsReadOnlyCommandsAndAnswersWithTheirOutputAndExit) {
    use_shell("linux.dash");
    ASSERT_FALSE(hash.empty()) << "git made no commit";
    const std::string log = call({{"cwd", repo.string()}, {"command", "git log -1 --oneline"}, {"title", "t"}});
    if (sandbox_refused(log)) GTEST_SKIP() << log;
    EXPECT_EQ(log, hash + " first\n\nexit_code=0");
    EXPECT_EQ(call({{"cwd", repo.string()}, {"command", "grep -q nomatch f"}}), "(no output)\nexit_code=1");
    EXPECT_EQ(call({{"command", "printf '\\377x'"}}), "\xEF\xBF\xBDx\nexit_code=0");
    EXPECT_EQ(call({{"command", "cat /nonexistent"}}).substr(0, 4), "cat:");

    // The tool's own answer: the output budget of the wrapper cuts what the model reads later.
    const ToolShellReadonly tool(config, std::make_shared<ToolManager>(), shells);
    const std::string big = run_async(tool.run({std::nullopt, std::nullopt, "head -c 20000000 /dev/zero"}));
    const std::string note = "\n\u2026(output truncated after 8 MiB)\nexit_code=0";
    ASSERT_EQ(big.size(), ToolShellReadonly::kMaxOutput + note.size());
    EXPECT_EQ(big.find_first_not_of('\0'), ToolShellReadonly::kMaxOutput);
    EXPECT_EQ(big.substr(ToolShellReadonly::kMaxOutput), note);

    const std::string slow = call({{"cwd", repo.string()}, {"command", "tail -f f"}}, std::chrono::seconds(1));
    EXPECT_EQ(slow,
              "hello\n\nexit_code=killed\nthe command did not finish within 1 seconds and was terminated. A read-only "
              "investigation should not take this long; use a more precise command or switch to code_search.");
}

TEST_F(ReadonlyShell, RefusedCommandsRunNothingAndAreLoggedWithTheirReason) {
    use_shell("linux.bash");
    LogCapture captured;
    const std::string rm = "rm -rf " + repo.string();
    const std::string reason =
        "`rm` is not a read-only command and cannot be run by the subagent; for modify/install/network operations, "
        "tell the main agent in the report";
    EXPECT_EQ(call({{"command", rm}}), "not executed: " + reason + kReadOnlyTail);
    EXPECT_EQ(captured.count("[ai] 拒绝非只读命令 reason=" + reason + " command=" + rm), 1u);
    EXPECT_TRUE(fs::exists(repo / "f"));

    const std::string touched = (root.path / "touched").string();
    for (const std::string& cmd : {"$SHELL -c 'touch " + touched + "'", "echo `touch " + touched + "`",
                                   "cat <(touch " + touched + ")", "echo \\\" ; touch " + touched + " ; echo \\\"",
                                   "find " + root.path.string() + " -delete", "sort -o " + touched + " /etc/hostname",
                                   "git -C " + repo.string() + " grep -O'touch " + touched + "' hello",
                                   std::string("GIT_EXTERNAL_DIFF=touch git diff")}) {
        EXPECT_EQ(call({{"command", cmd}}).rfind("not executed: ", 0), 0u) << cmd;
    }
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_TRUE(fs::exists(repo / "f"));
    EXPECT_EQ(call({{"command", "   "}}), "not executed: command is empty" + kReadOnlyTail);
}

TEST_F(ReadonlyShell, SettingsShellAndStartFailuresReachTheModelAsToolFailures) {
    EXPECT_EQ(call({{"command", "ls"}}), "the tool failed: default config is not found");
    use_shell(std::nullopt);
    EXPECT_EQ(call({{"command", "ls"}}), "the tool failed: local_shell_id is not found");
    use_shell("linux.nope");
    EXPECT_EQ(call({{"command", "ls"}}), "the tool failed: shell_id=linux.nope not found");
    // dash: a login bash here reads start-up files that print to stderr.
    use_shell("linux.dash");
    fs::create_directories(root.path / "empty");
    const std::string probe = call({{"cwd", (root.path / "empty").string()}, {"command", "ls"}});
    if (sandbox_refused(probe)) GTEST_SKIP() << probe;
    EXPECT_EQ(probe, "(no output)\nexit_code=0");
    EXPECT_EQ(call({{"cwd", "rel"}, {"command", "ls"}}),
              "the tool failed: failed to start local shell: working directory is not absolute: rel");
    EXPECT_EQ(call({{"cwd", (root.path / "missing").string()}, {"command", "ls"}}),
              "the tool failed: failed to start local shell: No such file or directory");
    EXPECT_EQ(call({{"command", "echo " + std::string(1 << 20, 'a')}}),
              "the tool failed: failed to start local shell: Argument list too long");
    EXPECT_EQ(call(njson::parse(R"({"command":"echo a\u0000b"})")), "not executed: command contains a NUL byte" + kReadOnlyTail);
    EXPECT_NE(call({{"command", "echo \"unclosed"}}).find("Unterminated quoted string"), std::string::npos)
        << "the shell's own complaint";
    EXPECT_EQ(call({{"cwd", "/"}}).rfind("failed to parse tool arguments: ", 0), 0u);
}

}  // namespace
}  // namespace velmora::test
