// The read-only start of a local shell command against the real kernel:
// writes fail, temporary folders are private and empty, hidden folders are
// empty, no network is reachable, and nothing outside changes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mount.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>
#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/held_dir.hpp"
#include "platform/module/shell/child_process.hpp"
#include "platform/module/shell/client_shell.hpp"
#include "sandbox/sandbox.hpp"
#include "platform/shell/shell_test_support.hpp"
#include "support/filter_probe.hpp"
#include "support/loopback_port.hpp"
#include "support/outside_terminal.hpp"
#include "support/readable_copy.hpp"
#include "support/work_dir.hpp"

namespace velmora::test {
namespace sandbox_test {

namespace fs = std::filesystem;


struct Run {
    std::string output;
    ShellExit exit;
};

// Runs `command` in bash inside the sandbox; none where the kernel refuses it
// (a failed set-up anywhere else throws).
std::optional<Run> sandboxed(const std::string& command, std::optional<std::string> cwd, const SandboxSpec& spec,
                             std::vector<EnvPair> env = {}, std::string* refusal = nullptr) {
    runtime::start();
    ConfigShell cfg;
    cfg.shell_descr = plain_bash();
    cfg.work_dir = std::move(cwd);
    cfg.extra_env = std::move(env);
    auto text = std::make_shared<std::pair<std::mutex, std::string>>();
    ShellOutputCallback on_output = [text](std::string chunk) -> boost::asio::awaitable<void> {
        std::lock_guard lock(text->first);
        text->second += chunk;
        co_return;
    };
    try {
        auto proc = ClientShell::spawn_readonly(Shared<ConfigShell>(std::move(cfg)), command, spec, on_output);
        Run r;
        r.exit = run_async(proc.wait_exit());
        std::lock_guard lock(text->first);
        r.output = text->second;
        return r;
    } catch (const SandboxUnavailable& e) {
        if (!sandbox_state().refused) throw;
        if (refusal) *refusal = e.what();
        return std::nullopt;
    }
}

// The test `name` run again by this program as nobody; its log in `dir`.
void again_as_nobody(const std::string& name, const std::string& dir) {
    // A copy of this program that nobody may run wherever the checkout lies.
    ReadableProgramCopy self;
    EXPECT_TRUE(self.made()) << "no readable copy of the test program";
    // In a network namespace with its loopback alone, so no route out: the
    // sandbox's network would need /dev/net/tun, which a machine may keep to root.
    const std::string again = "unshare -n sh -c 'ip link set lo up && exec \"$@\"' sh "
                              "setpriv --reuid=65534 --regid=65534 --clear-groups env VELMORA_SANDBOX_AS_USER=1 " +
                              self.launch() + " --gtest_filter=Sandbox." + name + " > " + dir + "/as_user.log 2>&1";
    const int rc = std::system(again.c_str());
    std::ifstream in(dir + "/as_user.log");
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(rc, 0) << log;
    EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
}

bool as_root_first() { return ::geteuid() == 0 && !std::getenv("VELMORA_SANDBOX_AS_USER"); }

TEST(Sandbox, WritesFailTempFoldersArePrivateHiddenFoldersEmptyAndNoNetwork) {
    WorkDir root{"sandbox"};
    const fs::path repo = root.path / "repo";
    const fs::path data = root.path / "data";
    fs::create_directories(repo);
    fs::create_directories(data);
    std::ofstream(data / "master.key") << "key";
    std::ofstream(data / "app.db") << "db";
    std::uint16_t port = 0;
    const int listener = bind_loopback(port);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string marker = "velmora-sandbox-" + std::to_string(::getpid());
    const std::string command = "echo x > f; echo wrote=$?; touch /tmp/" + marker +
                                " && echo tmp=$(ls -A /tmp | tr '\\n' ,); echo data=[$(ls -A \"$VELMORA_DATA_DIR\")]; "
                                "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo connected";
    std::string refusal;
    auto run = sandboxed(command, repo.string(), SandboxSpec{{data.string()}}, {{"VELMORA_DATA_DIR", data.string()}},
                         &refusal);
    if (!run) {
        ::close(listener);
        GTEST_SKIP() << "the kernel refuses the sandbox's namespaces: " << refusal;
    }
    EXPECT_NE(run->output.find("f: Read-only file system"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("wrote=1\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("tmp=" + marker + ",\n"), std::string::npos) << "a private, empty /tmp:\n" << run->output;
    EXPECT_NE(run->output.find("data=[]\n"), std::string::npos) << "the data folder is empty:\n" << run->output;
    EXPECT_EQ(run->output.find("connected"), std::string::npos) << run->output;

    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the listener";
    ::close(listener);
    EXPECT_FALSE(fs::exists(repo / "f"));
    EXPECT_FALSE(fs::exists(fs::path("/tmp") / marker));
    EXPECT_TRUE(fs::exists(data / "master.key"));

    // The next run starts with an empty /tmp again.
    auto again = sandboxed("echo files=$(ls -A /tmp | wc -l)", std::nullopt, {});
    ASSERT_TRUE(again);
    EXPECT_NE(again->output.find("files=0\n"), std::string::npos) << again->output;
}

TEST(Sandbox, StartFailuresAreThoseOfAPlainStart) {
    WorkDir root{"sandbox"};
    const fs::path data = root.path / "data";
    fs::create_directories(data / "sub");
    std::string tmpl = "/tmp/velmora-sandbox-XXXXXX";
    const std::string private_dir = ::mkdtemp(tmpl.data());
    struct Remove {
        std::string dir;
        ~Remove() { ::rmdir(dir.c_str()); }
    } remove{private_dir};
    const SandboxSpec spec{{data.string()}};
    struct Case {
        std::optional<std::string> cwd;
        std::string error;
    };
    const Case cases[] = {
        {"relative/dir", "failed to start local shell: working directory is not absolute: relative/dir"},
        {(root.path / "missing").string(), "failed to start local shell: No such file or directory"},
        {private_dir, "failed to start local shell: working directory " + private_dir +
                          " is hidden from the read-only shell (temporary folders are private to it)"},
        {(data / "sub").string(), "failed to start local shell: working directory " + (data / "sub").string() +
                                      " is inside the data directory, which is hidden from the assistant's commands"},
    };
    for (const auto& c : cases) {
        try {
            sandboxed("true", c.cwd, spec);
            ADD_FAILURE() << "started in " << *c.cwd;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    auto ok = sandboxed("exit 7", root.path.string(), {});
    if (ok) EXPECT_EQ(ok->exit, ShellExit(7));
}

// The assistant's commands: the data directory is empty and read-only but
// for the folders shown in it; the home and /tmp are the machine's own and
// writable, the rest is read-only, and the loopback is the sandbox's own.
TEST(Sandbox, TheHidingFormShowsAnEmptyDataDirectoryAndWritesOnlyTheHomeAndTemporaryFolders) {
    WorkDir root{"hiding"};
    const fs::path data = root.path / "data";
    fs::create_directories(data / "tools" / "py-venv");
    std::ofstream(data / "master.key") << "key";
    std::ofstream(data / "tools" / "py-venv" / "marker") << "runtime";
    std::uint16_t port = 0;
    const int listener = bind_loopback(port);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string marker = "/tmp/velmora-hiding-" + std::to_string(::getpid());
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    const std::string home_marker = std::string(home) + "/.velmora-hiding-" + std::to_string(::getpid());
    const std::string command = "cat \"$D/master.key\"; echo key=$?; echo data=[$(ls -A \"$D\")]; "
                                "cat \"$D/tools/py-venv/marker\"; echo; touch \"$D/x\" 2>/dev/null; echo wrote=$?; "
                                "echo out > outside 2>/dev/null; echo outside=$?; touch " + marker + " " + home_marker +
                                " && echo written; "
                                "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo connected";
    SandboxSpec spec{{data.string()}, {(data / "tools" / "py-venv").string()}, false};
    std::optional<sandbox_test::Run> run;
    std::string refusal;
    try {
        run = sandboxed(command, root.path.string(), spec, {{"D", data.string()}}, &refusal);
    } catch (const Error& e) {
        FAIL() << e.what();
    }
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the machine's loopback";
    ::close(listener);
    if (!run) GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
    EXPECT_NE(run->output.find("key=1\n"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find("key\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("data=[tools]\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("runtime\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("wrote=1\n"), std::string::npos) << run->output;
    const bool outside_writable = WorkDir::base().string().starts_with(std::string(home) + "/");
    if (!outside_writable) EXPECT_NE(run->output.find("outside=1\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("written\n"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find("connected"), std::string::npos) << run->output;
    EXPECT_EQ(fs::exists(root.path / "outside"), outside_writable);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(home_marker));
    EXPECT_FALSE(fs::exists(data / "x"));
    std::error_code ec;
    fs::remove(marker, ec);
    fs::remove(home_marker, ec);
}

// The machine outside the home and the temporary folders is read-only to
// every command, root's too: the kernel's settings, /etc, /usr; /dev is the
// sandbox's own (a terminal opened outside is not there, its own terminals
// work), and /proc shows its own processes alone. Run as root, then again by
// this program as nobody.
TEST(Sandbox, TheMachineIsReadOnlyAndItsTerminalsOutOfReachForRootAndForAnotherUser) {
    char pattern[] = "/tmp/velmora-container-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::chmod(pattern, 0777);
    const fs::path dir(pattern), data = dir / "data";
    fs::create_directories(data);
    std::ofstream(data / "master.key") << "key";
    const OutsideTerminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    const std::string pts = terminal.path();
    const std::string tag = std::to_string(::getpid());
    const std::string core_before = [] {
        std::ifstream in("/proc/sys/kernel/core_pattern");
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }();
    struct Case {
        std::string label;
        std::string path;  // opened for appending: no byte is written where it opens
    };
    const std::vector<Case> refused = {
        {"core_pattern", "/proc/sys/kernel/core_pattern"},
        {"sysrq", "/proc/sysrq-trigger"},
        {"sysfs", "/sys/kernel/mm/transparent_hugepage/enabled"},
        {"cron", "/etc/cron.d/velmora-" + tag},
        {"usr", "/usr/lib/velmora-" + tag},
        {"preload", "/etc/ld.so.preload"},
        {"terminal", pts},
    };
    std::string command;
    for (const auto& c : refused) command += "(exec 3>>" + c.path + ") 2>/dev/null; echo " + c.label + "=$?; ";
    command += "echo dev=$(ls /dev | tr '\\n' ' '); "
               "echo procs=$(ls /proc | grep -c '^[0-9]'); "
               "echo own=$(script -qec tty /dev/null </dev/null | tr -d '\\r'); "
               "touch /tmp/velmora-tmp-" + tag + " && echo tmp=written";
    SandboxSpec spec;
    spec.read_only = false;
    spec.held = {{"the data directory", HeldDir::open(data)}};
    std::string refusal;
    const auto run = sandboxed(command, "/", spec, {}, &refusal);
    if (!run) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
    }
    for (const auto& c : refused) EXPECT_NE(run->output.find(c.label + "=1\n"), std::string::npos) << c.label << "\n" << run->output;
    EXPECT_NE(run->output.find("dev=fd full null ptmx pts random shm stderr stdin stdout tty urandom zero\n"), std::string::npos)
        << run->output;
    EXPECT_NE(run->output.find("own=/dev/pts/0\n"), std::string::npos) << run->output;
    const auto procs = run->output.find("procs=");
    ASSERT_NE(procs, std::string::npos) << run->output;
    EXPECT_LT(std::stoi(run->output.substr(procs + 6)), 8) << run->output;
    EXPECT_NE(run->output.find("tmp=written\n"), std::string::npos) << run->output;
    std::ifstream in("/proc/sys/kernel/core_pattern");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), core_before);
    EXPECT_FALSE(fs::exists("/etc/cron.d/velmora-" + tag));
    EXPECT_FALSE(fs::exists("/usr/lib/velmora-" + tag));
    std::error_code ec;
    fs::remove("/tmp/velmora-tmp-" + tag, ec);
    if (as_root_first()) again_as_nobody("TheMachineIsReadOnlyAndItsTerminalsOutOfReachForRootAndForAnotherUser", dir.string());
    fs::remove_all(dir, ec);
}

// The hiding sandbox is locked and alone, for root and for another user (this
// program again, under setpriv): its command runs under the init of a PID
// namespace that shows no other, holds no capability, and neither an unmount
// nor one in a fresh user namespace of its own uncovers the hidden folder;
// its init passes a SIGTERM on to a process in a session of its own, and
// every row of the filter's table holds.
TEST(Sandbox, TheHidingSandboxIsLockedAndAloneForRootAndForAnotherUser) {
    char pattern[] = "/tmp/velmora-locked-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path data = fs::path(pattern) / "data";
    fs::create_directories(data);
    std::ofstream(data / "master.key") << "held-key-bytes";
    const std::string command =
        "echo pid=$$; echo procs=$(ls /proc | grep -c '^[0-9]'); grep CapEff /proc/self/status; "
        "x=um; ${x}ount -l \"$D\" 2>/dev/null; echo umount=$?; "
        "unshare -Urm sh -c \"${x}ount -l '$D' && cat '$D/master.key'\" 2>/dev/null; echo nested=$?; "
        "echo data=[$(ls -A \"$D\")]; "
        // The first process is the init, a program of its own that nothing inside may read.
        "cat /proc/1/maps > /dev/null 2>&1; echo maps=$?; echo first=$(tr '\\0' '\\n' < /proc/1/cmdline | head -1); "
        // A SIGTERM sent to the init reaches a process that left the command's session.
        "trap 'echo command TERM' TERM; "
        "setsid sh -c 'trap \"echo apart TERM; exit 0\" TERM; kill -TERM 1; sleep 5 & wait'; "
        // Every row of the filter's table.
        "/usr/bin/python3 - <<'EOF'\n" + filter_probe_python() + "EOF\n";
    SandboxSpec spec{{data.string()}, {}, false};
    std::string refusal;
    auto run = sandboxed(command, "/", spec, {{"D", data.string()}}, &refusal);
    if (!run) {
        fs::remove_all(pattern);
        GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
    }
    EXPECT_NE(run->output.find("pid=2\n"), std::string::npos) << run->output;
    // The init, the shell and the commands of the line at most, where the machine has hundreds.
    const auto at = run->output.find("procs=");
    ASSERT_NE(at, std::string::npos) << run->output;
    EXPECT_LE(std::stoi(run->output.substr(at + 6)), 6) << run->output;
    EXPECT_NE(run->output.find("CapEff:\t0000000000000000\n"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find("umount=0\n"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find("nested=0\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("data=[]\n"), std::string::npos) << run->output;
    EXPECT_EQ(run->output.find("held-key-bytes"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("maps=1\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("first=velmora-sandbox-init\n"), std::string::npos) << run->output;
    EXPECT_NE(run->output.find("apart TERM\n"), std::string::npos) << run->output;
    for (const auto& line : filter_probe_lines(false)) EXPECT_NE(run->output.find(line), std::string::npos) << line << run->output;
    // The same test as nobody, in a folder nobody may use.
    if (as_root_first()) again_as_nobody("TheHidingSandboxIsLockedAndAloneForRootAndForAnotherUser", pattern);
    fs::remove_all(pattern);
}

// A folder shown inside the hiding sandbox is reached from the hidden one
// with no link followed: a link as the folder or above it fails the start,
// naming the step, and nothing of the command runs; for root and for another
// user. Without a link the folder is shown.
TEST(Sandbox, AShownFolderReachedThroughALinkFailsTheStartForRootAndForAnotherUser) {
    char pattern[] = "/tmp/velmora-shown-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir(pattern);
    const fs::path data = dir / "data";
    fs::create_directories(data / "tools" / "real");
    std::ofstream(data / "tools" / "real" / "marker") << "shown";
    fs::create_directory_symlink("real", data / "tools" / "link");
    fs::create_directory_symlink("tools", data / "up");
    struct Case {
        fs::path shown;
        std::string error;  // none: the folder is shown
    };
    const std::string looped = "failed to start local shell: the sandbox's bind mounts: Too many levels of symbolic links";
    // The failure names the folder.
    const Case cases[] = {
        {data / "tools" / "link", looped + " at " + (data / "tools" / "link").string()},
        {data / "up" / "real", looped + " at " + (data / "up" / "real").string()},
        {data / "tools" / "real", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.string());
        const fs::path ran = dir / "ran";
        const SandboxSpec spec{{data.string()}, {c.shown.string()}, false};
        std::string error;
        std::optional<sandbox_test::Run> run;
        try {
            std::string refusal;
            run = sandboxed("cat " + (c.shown / "marker").string() + "; touch " + ran.string(), "/", spec, {}, &refusal);
            if (!run) GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fs::exists(ran), c.error.empty());
        if (run) EXPECT_NE(run->output.find("shown"), std::string::npos) << run->output;
        fs::remove(ran);
    }
    if (as_root_first()) again_as_nobody("AShownFolderReachedThroughALinkFailsTheStartForRootAndForAnotherUser", pattern);
    fs::remove_all(pattern);
}

// A folder hidden by what it is (held by its descriptor) is covered where it
// is now, wherever it was moved before the sandbox started, and no folder
// above it can be renamed from inside; one removed, or named through a link,
// fails the start naming it; for root and for another user.
TEST(Sandbox, AHeldFolderIsCoveredWhereverItIsAndNothingAboveItMoves) {
    char pattern[] = "/tmp/velmora-held-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir(pattern);
    struct Case {
        std::string tag;
        std::function<SandboxSpec(const fs::path& data)> spec;  // made after the folder is held
        std::string error;  // none: the command runs
    };
    std::shared_ptr<const HeldDir> held;
    auto hold = [&](const fs::path& data, const std::function<void()>& then) {
        held = HeldDir::open(data);
        then();
        SandboxSpec spec;
        spec.read_only = false;
        spec.held = {{"the data directory", held}};
        return spec;
    };
    const Case cases[] = {
        {"moved above", [&](const fs::path& data) { return hold(data, [&] { fs::rename(dir / "up", dir / "up2"); }); }, ""},
        {"removed", [&](const fs::path& data) { return hold(data, [&] { fs::remove_all(dir / "up"); }); },
         "failed to start local shell: the sandbox's hidden folders: the data directory " + (dir / "up" / "data").string() +
             " was removed"},
        {"link", [&](const fs::path&) {
             fs::create_directory_symlink(dir / "up", dir / "link");
             return SandboxSpec{{(dir / "link" / "data").string()}, {}, false};
         },
         "failed to start local shell: the sandbox's hidden folders: the data directory " +
             (dir / "link" / "data").string() + " is reached through a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        fs::remove_all(dir / "up");
        fs::remove_all(dir / "up2");
        fs::remove(dir / "link");
        const fs::path data = dir / "up" / "data";
        fs::create_directories(data);
        std::ofstream(data / "master.key") << "key";
        const SandboxSpec spec = c.spec(data);
        // The key where the folder is now, and a rename of each folder above it.
        const std::string command = "cat " + (dir / "up2" / "data" / "master.key").string() + "; echo key=$?; "
                                    "mv " + (dir / "up2").string() + " " + (dir / "up3").string() + "; echo up=$?; "
                                    "mv " + dir.string() + " " + dir.string() + "-moved; echo top=$?; echo ran";
        std::string error;
        std::optional<sandbox_test::Run> run;
        try {
            std::string refusal;
            run = sandboxed(command, "/", spec, {}, &refusal);
            if (!run) GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) continue;
        ASSERT_TRUE(run);
        EXPECT_NE(run->output.find("ran\n"), std::string::npos) << run->output;
        for (const char* line : {"key=1\n", "up=1\n", "top=1\n"}) EXPECT_NE(run->output.find(line), std::string::npos) << run->output;
        EXPECT_EQ(run->output.find("key\n"), std::string::npos) << run->output;
        EXPECT_TRUE(fs::exists(dir / "up2" / "data" / "master.key"));
        EXPECT_FALSE(fs::exists(dir / "up3"));
    }
    held.reset();
    if (as_root_first()) again_as_nobody("AHeldFolderIsCoveredWhereverItIsAndNothingAboveItMoves", pattern);
    fs::remove_all(pattern);
}

// A held folder under every name the mounts give it, made before the sandbox
// starts in a mount namespace of the test's own: a bind of the folder above
// it, its filesystem mounted again, a folder and a file inside it bound
// elsewhere. No name shows what it holds, for root and for another user; what
// lies beside it stays seen by each name.
TEST(Sandbox, AHeldFolderIsCoveredUnderEveryNameItsMountsGive) {
    const char* name = "AHeldFolderIsCoveredUnderEveryNameItsMountsGive";
    const char* inside = std::getenv("VELMORA_SANDBOX_NAMES");
    if (!inside) {
        if (::geteuid() != 0) GTEST_SKIP() << "the mounts need root";
        char pattern[] = "/tmp/velmora-names-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        ReadableProgramCopy self;
        ASSERT_TRUE(self.made()) << "no readable copy of the test program";
        const std::string log = std::string(pattern) + "/names.log";
        const std::string line = "unshare -m --propagation private env VELMORA_SANDBOX_NAMES=" + std::string(pattern) + " " +
                                 self.launch() + " --gtest_filter=Sandbox." + name + " > " + log + " 2>&1";
        const int rc = std::system(line.c_str());
        std::ifstream in(log);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(rc, 0) << text;
        EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
        fs::remove_all(pattern);
        return;
    }
    const fs::path dir(inside), disk = dir / "disk", data = disk / "up" / "data";
    if (as_root_first()) {
        fs::create_directories(disk);
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << std::strerror(errno);
        fs::create_directories(data / "box");
        std::ofstream(data / "master.key") << "key-secret";
        std::ofstream(data / "box" / "note.txt") << "box-secret";
        std::ofstream(disk / "up" / "beside.txt") << "beside-seen";
        for (const auto& e : fs::recursive_directory_iterator(disk)) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
        auto bind = [](const fs::path& from, const fs::path& to) {
            if (fs::is_directory(from)) fs::create_directories(to);
            else std::ofstream(to).close();
            ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << from << ": " << std::strerror(errno);
        };
        bind(disk / "up", dir / "bind-up");
        bind(disk, dir / "whole");
        bind(data / "box", dir / "box");
        bind(data / "master.key", dir / "key");
    }
    SandboxSpec spec;
    spec.read_only = false;
    spec.held = {{"the data directory", HeldDir::open(data)}};
    std::string command;
    for (const fs::path p : {dir / "bind-up" / "data" / "master.key", dir / "whole" / "up" / "data" / "master.key",
                             dir / "whole" / "up" / "data" / "box" / "note.txt", dir / "box" / "note.txt", dir / "key",
                             dir / "bind-up" / "beside.txt", dir / "whole" / "up" / "beside.txt"}) {
        command += "cat " + p.string() + "; echo; ";
    }
    command += "mv " + (dir / "bind-up").string() + " " + (dir / "bind-moved").string() + "; echo ran";
    std::string refusal;
    const auto run = sandboxed(command, "/", spec, {}, &refusal);
    if (!run) GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
    EXPECT_NE(run->output.find("ran\n"), std::string::npos) << run->output;
    for (const char* secret : {"key-secret", "box-secret"}) EXPECT_EQ(run->output.find(secret), std::string::npos) << run->output;
    std::size_t seen = 0;
    for (auto at = run->output.find("beside-seen"); at != std::string::npos; at = run->output.find("beside-seen", at + 1)) ++seen;
    EXPECT_EQ(seen, 2u) << run->output;
    EXPECT_TRUE(fs::exists(dir / "bind-up" / "data" / "master.key"));
    if (as_root_first()) again_as_nobody(name, dir.string());
}

// The assistant's commands open no Unix-domain socket; a server the sandbox
// lets keep them (a stdio MCP server) does, and socket pairs work in both.
// Every row of the filter's table holds in each kind of sandbox: no socket
// pair but a stream or seqpacket one for the commands, io_uring for none.
TEST(Sandbox, OnlyASandboxThatKeepsThemOpensUnixSockets) {
    WorkDir root{"unix"};
    fs::create_directories(root.path / "data");
    const fs::path probe = root.path / "probe.py";
    std::ofstream(probe) << filter_probe_python();
    const std::string command =
        "/usr/bin/python3 -c \"import socket\n"
        "try: socket.socket(socket.AF_UNIX); print('unix=ok')\n"
        "except OSError as e: print('unix=%d' % e.errno)\n"
        "a, b = socket.socketpair(); a.send(b'x'); print('pair=' + b.recv(1).decode())\"; "
        "/usr/bin/python3 " + probe.string();
    SandboxSpec kept{{(root.path / "data").string()}, {}, false};
    kept.unix_sockets = true;
    const struct {
        const char* form;
        SandboxSpec spec;
        const char* unix;
        bool keeps_unix;
    } cases[] = {
        {"read-only", SandboxSpec{{(root.path / "data").string()}}, "unix=1\n", false},
        {"hiding", SandboxSpec{{(root.path / "data").string()}, {}, false}, "unix=1\n", false},
        {"keeping", kept, "unix=ok\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        std::string refusal;
        auto run = sandboxed(command, "/", c.spec, {}, &refusal);
        if (!run) GTEST_SKIP() << "the kernel refuses the namespaces: " << refusal;
        EXPECT_NE(run->output.find(c.unix), std::string::npos) << run->output;
        EXPECT_NE(run->output.find("pair=x\n"), std::string::npos) << run->output;
        for (const auto& line : filter_probe_lines(c.keeps_unix)) {
            EXPECT_NE(run->output.find(line), std::string::npos) << line << run->output;
        }
    }
}

// The command is not the namespace's first process: the signals a first
// process ignores end it, also once it left the group they are sent to, it
// ends as a plain start would report it, and the orphans it leaves are
// reaped while it runs.
TEST(Sandbox, TheCommandGetsItsSignalsAndLeavesNoZombieUnderTheNamespacesInit) {
    WorkDir root{"init"};
    const SandboxSpec spec{{(root.path / "data").string()}, {}, false};
    fs::create_directories(root.path / "data");
    auto start = [&](const std::string& line) {
        ExecCommand cmd;
        cmd.program = "/bin/sh";
        cmd.args = {"-c", line};
        return ChildProcess::spawn_sandboxed(cmd, spec);
    };
    struct Case {
        std::string line;
        int signal;  // sent to the group once it runs; 0 for none
        std::optional<std::int32_t> code;
    };
    const Case cases[] = {
        {"echo ready; exec sleep 30", SIGTERM, std::nullopt},
        {"echo ready; exec sleep 30", SIGHUP, std::nullopt},
        {"echo ready; exec sleep 30", SIGINT, std::nullopt},
        {"trap 'exit 9' TERM; echo ready; sleep 30 & wait", SIGTERM, 9},
        // Left the init's group, as a daemonising tool does: the init passes the signal on.
        {"exec setsid sh -c 'trap \"exit 9\" TERM; echo ready; sleep 30 & wait'", SIGTERM, 9},
        {"exec setsid sh -c 'trap \"exit 9\" HUP; echo ready; sleep 30 & wait'", SIGHUP, 9},
        {"exec setsid sh -c 'trap \"exit 9\" INT; echo ready; sleep 30 & wait'", SIGINT, 9},
        {"exec setsid sh -c 'trap \"exit 9\" QUIT; echo ready; sleep 30 & wait'", SIGQUIT, 9},
        {"kill -USR1 $$", 0, std::nullopt},
        {"exit 7", 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " signal " + std::to_string(c.signal));
        std::optional<ChildProcess> child;
        try {
            child.emplace(start(c.line));
        } catch (const SandboxUnavailable& e) {
            if (!sandbox_state().refused) throw;
            GTEST_SKIP() << "the kernel refuses the namespaces: " << e.what();
        }
        if (c.signal) {
            // Sent once the command said it runs (and its trap is set).
            const int out = child->take_stdout();
            char word[6] = {};
            ASSERT_EQ(::read(out, word, sizeof word), static_cast<ssize_t>(sizeof word));
            ::close(out);
            ASSERT_EQ(::killpg(child->pid(), c.signal), 0);
        }
        ASSERT_TRUE(child->wait_exit_blocking_for(std::chrono::seconds(20))) << "the signal did not end it";
        EXPECT_EQ(child->reap(), c.code);
    }

    // An orphan left by a child the command waited for is reaped, though the
    // command never waits for it.
    const std::string zombies =
        "import os, subprocess, time\n"
        "subprocess.run(['sh', '-c', 'sleep 0.1 &'])\n"
        "time.sleep(1)\n"
        "states = [open('/proc/' + p + '/stat').read().rsplit(')', 1)[1].split()[0] for p in os.listdir('/proc') if p.isdigit()]\n"
        "print('zombies=%d' % states.count('Z'), flush=True)\n";
    ExecCommand py;
    py.program = "/usr/bin/python3";
    py.args = {"-c", zombies};
    auto child = ChildProcess::spawn_sandboxed(py, spec);
    const int out = child.take_stdout();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    child.wait_exit_blocking();
    EXPECT_EQ(child.reap(), 0);
    EXPECT_NE(text.find("zombies=0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::test
