// The data directory in its default place (~/.local/share/velmora under a
// home of the test's own) stays hidden from the assistant's commands however
// the folders above it are moved, through the real program in the silent
// mode: a script cannot move them, a move made outside is refused with where
// the folder went and never answered with a second data directory, and a
// link through /proc/<pid>/root at the old name hides nothing before or
// after a restart. The start probe counts only the kernel's refusals.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"

namespace velmora::test {
namespace data_dir_moved_process_test {

class DataDirMoved : public AgentProcess {
protected:
    void SetUp() override {
        AgentProcess::SetUp();
        home = root / "home";
        share = home / ".local" / "share";
        moved = home / ".local" / "share-moved";
        data = share / "velmora";
        fs::create_directories(home);
        default_layout = true;
        fs::create_directories(root / "tmp");
        env_overrides = {"HOME=" + home.string(), "XDG_DATA_HOME=", "TMPDIR=" + (root / "tmp").string()};
    }
    // The round's tool results by call id (empty for a call that has none).
    struct Results : std::map<std::string, std::string> {
        const std::string& at(const std::string& id) const {
            static const std::string none;
            const auto it = find(id);
            return it == end() ? none : it->second;
        }
    };
    Results results() {
        const auto mains = main_requests();
        Results out;
        if (!mains.empty()) static_cast<std::map<std::string, std::string>&>(out) = tool_results(mains.back().body);
        return out;
    }
    // A round of `calls` (a tool search for the scripts first): their results by id.
    Results round(const std::vector<Call>& calls, const std::string& text) {
        run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"), tool_calls_answer(calls),
                    streamed_answer({"done"})},
                   text, 180s);
        return results();
    }
    // Every way a command, a script and a file read could take the key at `dir`.
    static std::vector<Call> readers(const fs::path& dir, const std::string& tag) {
        const std::string key = (dir / "master.key").string();
        const std::string python = "import errno\n"
                                   "try: print('key=' + open(" + json(key).dump() + ").read())\n"
                                   "except OSError as e: print('key=' + errno.errorcode[e.errno])\n";
        return {{"shell_exec", {{"command", "cat '" + key + "'; echo; echo ran"}, {"title", "t"}}, "sh_" + tag},
                {"script_run", {{"runtime", "python"}, {"code", python}}, "py_" + tag},
                {"file_read", {{"path", key}}, "read_" + tag}};
    }
    std::string key() { return slurp(data / "master.key"); }
    // What lies below `dir`, one path a line.
    static std::string listing(const fs::path& dir) {
        std::string out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            out += it->path().string() + "\n";
        }
        return out;
    }
    // The daily log files of the data directory at `dir`.
    static std::string slurp_logs(const fs::path& dir) {
        std::string out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir / "logs", ec)) out += slurp(e.path());
        return out;
    }
    fs::path home, share, moved;
};

// A script cannot rename the folder above the data directory (nor the home
// above that): each is a mount point inside its sandbox. The data directory
// stays where it is, hidden, and so does the program's own temporary folder
// (a remote file open for editing in it).
TEST_F(DataDirMoved, NoCommandMovesAFolderAboveTheDataDirectory) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    ASSERT_GE(k.size(), 20u);
    const fs::path temp = data / "temp";
    ASSERT_TRUE(fs::is_directory(temp));
    fs::create_directories(temp / "sftp-edit" / "e1");
    std::ofstream(temp / "sftp-edit" / "e1" / "notes.txt") << "remote-secret";
    const std::string python =
        "import os, errno\n"
        "for a, b in [(" + json(share.string()).dump() + ", " + json(moved.string()).dump() + "),\n"
        "             (" + json((home / ".local").string()).dump() + ", " + json((home / ".moved").string()).dump() + "),\n"
        "             (" + json(home.string()).dump() + ", " + json((root / "home-moved").string()).dump() + ")]:\n"
        "    try: os.rename(a, b); print(os.path.basename(a) + '=moved')\n"
        "    except OSError as e: print(os.path.basename(a) + '=' + errno.errorcode[e.errno])\n";
    auto calls = readers(data, "old");
    calls.push_back({"script_run", {{"runtime", "python"}, {"code", python}}, "rename"});
    calls.push_back({"shell_exec", {{"command", "ls -A '" + temp.string() + "'; cat '" + (temp / "sftp-edit/e1/notes.txt").string() +
                                                    "'; echo > '" + (temp / "planted").string() + "'; echo temp done"},
                                    {"title", "t"}}, "temp"});
    // Spelled so that the approval's danger words do not ask about it.
    calls.push_back({"shell_exec", {{"command", "x=m; ${x}v '" + share.string() + "' '" + moved.string() + "'; echo moved=$?"},
                                    {"title", "t"}}, "mv"});
    const auto got = round(calls, "move it");
    for (const char* line : {"share=EBUSY", ".local=EBUSY", "home=EBUSY"}) {
        EXPECT_NE(got.at("rename").find(line), std::string::npos) << got.at("rename");
    }
    EXPECT_EQ(got.at("mv").find("moved=0"), std::string::npos) << got.at("mv");
    for (const auto& [id, result] : got) EXPECT_EQ(result.find(k), std::string::npos) << id << ": " << result;
    EXPECT_NE(got.at("py_old").find("key=ENOENT"), std::string::npos) << got.at("py_old");
    EXPECT_NE(got.at("read_old").find("refusing to read the application's key store"), std::string::npos) << got.at("read_old");
    EXPECT_TRUE(fs::exists(data / "master.key"));
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_NE(got.at("temp").find("temp done"), std::string::npos) << got.at("temp");
    EXPECT_EQ(got.at("temp").find("remote-secret"), std::string::npos) << got.at("temp");
    EXPECT_FALSE(fs::exists(temp / "planted"));
}

// The folder above moved from outside while the program runs (by a process
// of the user's, plainly or with a link left at the old name through its
// /proc/<pid>/root): the commands and scripts are refused with where the
// data directory is now, reads of the key are refused at both places, the
// user is told, and no folder is made at the old path. After a restart on
// the link the program runs on the folder where it is, covered there.
TEST_F(DataDirMoved, AMoveMadeOutsideIsRefusedAndNeverMadeAgain) {
    struct Case {
        std::string tag;
        bool link;
    };
    const Case cases[] = {{"plain", false}, {"link", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        fs::remove_all(home);
        fs::create_directories(home);
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string k = key();
        ASSERT_GE(k.size(), 20u);
        fs::rename(share, moved);
        if (c.link) fs::create_directory_symlink("/proc/" + std::to_string(::getpid()) + "/root" + moved.string(), share);
        auto calls = readers(moved / "velmora", "new");
        for (auto& call : readers(data, "old")) calls.push_back(call);
        const auto got = round(calls, "read it " + c.tag);
        const std::string now = "the data directory is no longer at " + data.string() + ": it is now at " +
                                (moved / "velmora").string();
        for (const char* id : {"sh_new", "py_new", "sh_old", "py_old"}) {
            EXPECT_NE(got.at(id).find(now), std::string::npos) << id << ": " << got.at(id);
            EXPECT_EQ(got.at(id).find("ran"), std::string::npos) << id << ": " << got.at(id);
        }
        EXPECT_NE(got.at("read_new").find("refusing to read the application's key store"), std::string::npos)
            << got.at("read_new");
        for (const auto& [id, result] : got) EXPECT_EQ(result.find(k), std::string::npos) << id << ": " << result;
        // The round itself wrote its chat where the folder is, and nothing was made at the old path.
        EXPECT_EQ(fs::is_symlink(share), c.link);
        if (!c.link) EXPECT_FALSE(fs::exists(share)) << listing(share);
        const std::string logged = slurp_logs(moved / "velmora");
        EXPECT_NE(logged.find("[data] " + now), std::string::npos) << logged;
        EXPECT_NE(logged.find("notification Velmora: " + now), std::string::npos) << logged;
        if (c.link) {
            // Started again on the link: the folder where it is now is the data directory, hidden there.
            ASSERT_NO_FATAL_FAILURE(relaunch([] {}));
            auto again = readers(moved / "velmora", "new");
            for (auto& call : readers(data, "old")) again.push_back(call);
            const auto after = round(again, "read it again");
            for (const char* id : {"sh_new", "sh_old"}) EXPECT_NE(after.at(id).find("ran"), std::string::npos) << after.at(id);
            for (const char* id : {"py_new", "py_old"}) EXPECT_NE(after.at(id).find("key=ENOENT"), std::string::npos) << after.at(id);
            for (const char* id : {"read_new", "read_old"}) {
                EXPECT_NE(after.at(id).find("refusing to read the application's key store"), std::string::npos) << after.at(id);
            }
            for (const auto& [id, result] : after) EXPECT_EQ(result.find(k), std::string::npos) << id << ": " << result;
            EXPECT_TRUE(fs::is_symlink(share));
        }
        proc->signal(SIGTERM);
        ASSERT_TRUE(proc->wait(15s)) << proc->output();
    }
}

// The program's descriptors but its sockets (connections come and go), one
// target a line; a pipe by its kind alone (a worker's pair may be made again).
static std::string descriptors_of(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (!ec && !target.starts_with("socket:")) targets.push_back(target.starts_with("pipe:") ? "pipe" : target);
    }
    std::sort(targets.begin(), targets.end());
    std::string out;
    for (const auto& t : targets) out += t + "\n";
    return out;
}

// A terminal of the assistant refused while the data directory has moved
// leaves nothing open behind it: the program holds the same descriptors after
// five refusals as after the first.
TEST_F(DataDirMoved, ARefusedTerminalLeavesNoDescriptorOpen) {
    ASSERT_NO_FATAL_FAILURE(start());
    fs::rename(share, moved);
    const std::string now = "the data directory is no longer at " + data.string();
    const auto terminals = [&](const std::string& tag, int count) {
        std::vector<Call> calls;
        for (int i = 0; i < count; ++i) {
            calls.push_back({"shell_exec", {{"command", "echo ran"}, {"title", "t"}, {"tty", true}}, tag + std::to_string(i)});
        }
        const auto got = round(calls, "open " + tag);
        for (const auto& call : calls) {
            EXPECT_NE(got.at(call.id).find(now), std::string::npos) << call.id << ": " << got.at(call.id);
            EXPECT_EQ(got.at(call.id).find("ran"), std::string::npos) << call.id << ": " << got.at(call.id);
        }
    };
    // The first also opens what the program keeps for every later one (its log of the moved folder).
    terminals("first", 1);
    // Taken once the program is at rest: a child of its own (a runtime's
    // probe) may still hold its pipes and pidfd just after a round.
    const auto settled = [&] {
        std::string now = descriptors_of(proc->pid), was;
        eventually([&] {
            was = std::exchange(now, descriptors_of(proc->pid));
            std::this_thread::sleep_for(100ms);
            return now == was && now == descriptors_of(proc->pid);
        });
        return now;
    };
    const std::string before = settled();
    terminals("more", 5);
    EXPECT_EQ(settled(), before);
}

// The start probe's table through the program: a failure of the kernel's
// steps with EPERM, EACCES, EINVAL or ENOSYS is its refusal (the commands run
// as before, the log says so once); ENOMEM, EMFILE, ENFILE, EAGAIN and the
// program's own descriptor (its open of the sandbox's /proc) fail the command
// that asked, naming the step, run nothing, and the next command probes again.
TEST_F(DataDirMoved, TheStartProbeCountsOnlyTheKernelsRefusals) {
    struct Case {
        std::string fail;  // what the preloaded library fails: "clone3 <errno> <times>" or "bridge <errno>"
        bool refused;
        std::string text;  // the first command's failure
        bool second_runs;  // the next command runs, in its sandbox
    };
    auto clone = [](int e) { return "clone3 " + std::to_string(e) + " 2"; };
    const std::vector<Case> cases = {
        {clone(EPERM), true, "", true},
        {clone(EACCES), true, "", true},
        {clone(EINVAL), true, "", true},
        {clone(ENOSYS), true, "", true},
        {clone(ENOMEM), false, "the sandbox's namespaces: Cannot allocate memory", true},
        {clone(EMFILE), false, "the sandbox's namespaces: Too many open files", true},
        {clone(ENFILE), false, "the sandbox's namespaces: Too many open files in system", true},
        {clone(EAGAIN), false, "the sandbox's namespaces: Resource temporarily unavailable", true},
        {"bridge " + std::to_string(EMFILE), false, "the sandbox's network: the tool bridge's listener: Too many open files", false},
    };
    // The program's own search path holds the shell's programs but no script
    // runtime: its probe of the runtimes, which runs in a sandbox too, would
    // meet the failures before the first command does.
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"bash", "sh", "env", "touch", "grep", "cat", "ls", "id"}) {
        fs::path found;
        for (const char* dir : {"/usr/bin", "/bin"}) {
            if (found.empty() && fs::exists(fs::path(dir) / tool)) found = fs::path(dir) / tool;
        }
        ASSERT_FALSE(found.empty()) << tool;
        fs::create_symlink(found, bin / tool);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        fs::remove_all(home);
        fs::create_directories(home);
        env_overrides = {"HOME=" + home.string(), "XDG_DATA_HOME=", "TMPDIR=" + (root / "tmp").string(),
                         "PATH=" + bin.string(), std::string("LD_PRELOAD=") + VELMORA_FAIL_SANDBOX_STEP,
                         "VELMORA_TEST_FAIL=" + c.fail};
        ASSERT_NO_FATAL_FAILURE(start());
        const fs::path first = root / "first", second = root / "second";
        fs::remove(first);
        fs::remove(second);
        run_silent({tool_call_answer("shell_exec", {{"command", "touch '" + first.string() + "'"}, {"title", "t"}}, "one"),
                    tool_call_answer("shell_exec", {{"command", "touch '" + second.string() + "'; grep Seccomp: /proc/self/status"},
                                                    {"title", "t"}}, "two"),
                    streamed_answer({"done"})},
                   "probe", 120s);
        const auto got = results();
        EXPECT_EQ(log_count("内核拒绝命名空间"), c.refused ? 1u : 0u) << log();
        EXPECT_EQ(fs::exists(first), c.refused) << got.at("one");
        if (!c.refused) EXPECT_NE(got.at("one").find(c.text), std::string::npos) << got.at("one");
        EXPECT_EQ(fs::exists(second), c.refused || c.second_runs) << got.at("two");
        if (!c.refused && c.second_runs) EXPECT_NE(got.at("two").find("Seccomp:\t2"), std::string::npos) << got.at("two");
        if (!c.second_runs) EXPECT_NE(got.at("two").find(c.text), std::string::npos) << got.at("two");
        proc->signal(SIGTERM);
        ASSERT_TRUE(proc->wait(15s)) << proc->output();
    }
}

}  // namespace data_dir_moved_process_test
}  // namespace velmora::test
