// The helper-program runner: captured output, exit codes, the deadline and a
// cancelled caller, each killing the child's whole process group.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "core/error.hpp"
#include "core/process_util.hpp"
#include "core/race.hpp"
#include "support/async.hpp"
#include "support/work_dir.hpp"

namespace velmora::test {
namespace process_child_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using process_util::ChildRun;
using process_util::run_child;
using namespace std::chrono_literals;

fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    auto file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

// Running, not a zombie left for an init that may never reap it.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(ChildRunner, CapturesBothStreamsAndTheExit) {
    WorkDir dir("child");
    struct Case {
        std::string body;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"echo out; echo err >&2; exit 0", 0, "out\n", "err\n"},
        {"printf partial; exit 7", 7, "partial", ""},
        {"cat; echo done", 0, "done\n", ""},  // standard input is empty
        {"kill -TERM $$", -1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto run = run_async(run_child(script(dir.path, "p", c.body), {}, 30s));
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(ChildRunner, PassesArgumentsWorkFolderAndEnvironmentAsGiven) {
    WorkDir dir("child");
    auto prog = script(dir.path, "p", "printf '%s|' \"$@\"; pwd; printf '%s' \"$CHILD_TEST_VALUE\"");
    process_util::ChildOptions options;
    options.work_dir = dir.path;
    options.env = {{"CHILD_TEST_VALUE", "a b; $x"}};
    auto run = run_async(run_child(prog, {"one two", "$HOME", "*"}, 30s, options));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "one two|$HOME|*|" + fs::canonical(dir.path).string() + "\na b; $x");
}

TEST(ChildRunner, KeepsOnlyTheCapOfEachStream) {
    WorkDir dir("child");
    process_util::ChildOptions options;
    options.max_output = 1000;
    auto run = run_async(run_child(script(dir.path, "p", "head -c 300000 /dev/zero; echo end >&2"), {}, 30s, options));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.size(), 1000u);
    EXPECT_TRUE(run.truncated);
    EXPECT_EQ(run.err, "end\n");
}

TEST(ChildRunner, AProgramThatCannotStartIsAnError) {
    WorkDir dir("child");
    auto plain = dir.path / "plain";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";  // not executable
    for (const auto& program : {plain, dir.path / "absent"}) {
        try {
            run_async(run_child(program, {}, 30s));
            ADD_FAILURE() << "started " << program;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot start " + program.string() + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(ChildRunner, TheDeadlineKillsTheWholeGroup) {
    WorkDir dir("child");
    // The grandchild holds the output pipe open; both must die.
    auto prog = script(dir.path, "p", "sleep 600 & echo $! > \"$0.pid\"; echo started; wait");
    auto run = run_async(run_child(prog, {}, 5s));
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_EQ(run.out, "started\n");
    const pid_t grandchild = read_pid(prog.string() + ".pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }, 10s));
}

TEST(ChildRunner, ACancelledCallerKillsTheGroup) {
    WorkDir dir("child");
    auto prog = script(dir.path, "p", "echo $$ > \"$0.pid\"; sleep 600 & echo $! >> \"$0.pid\"; wait");
    auto raced = [&]() -> asio::awaitable<int> {
        using namespace velmora::race_ops;
        asio::steady_timer poll(co_await asio::this_coro::executor);
        auto stop = [&]() -> asio::awaitable<void> {
            // Leaves once both pids are written.
            for (;;) {
                std::ifstream in(prog.string() + ".pid");
                pid_t a = 0, b = 0;
                if (in >> a >> b) co_return;
                poll.expires_after(5ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        };
        auto first = co_await (run_child(prog, {}, 600s) || stop());
        co_return static_cast<int>(first.index());
    };
    EXPECT_EQ(run_async(raced()), 1);
    std::ifstream in(prog.string() + ".pid");
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(alive(shell));  // reaped before the call ended
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); }, 10s));
}

}  // namespace
}  // namespace velmora::test
