/*
 * Runs real bash commands through ClientShell::spawn and checks what comes back: the chunks handed
 * to a callback, the published exit, the effect of a kill or an outside signal, the group's
 * priority, and the errors of a failed start. The tests take their settings from bash_config and
 * mostly gather text in an Output, which the callback fills while the test thread reads it, hence
 * its mutex. Where a test acts on a shell that must be running, it first polls for a sign of life,
 * since spawn returning does not prove the command has got that far.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "platform/module/shell/client_shell.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/shell/shell_test_support.hpp"

namespace velmora::test {
namespace client_shell_test {

// The default of 0 asks for no change of priority: nice_for_cpu_percent gives no value for it.
Shared<ConfigShell> bash_config(std::int16_t cpu_percent = 0) {
    runtime::start();  // the runner's tasks need the runtime
    ConfigShell cfg;
    cfg.shell_descr = plain_bash();
    cfg.shell_descr.args.clear();
    cfg.cpu_percent = cpu_percent;
    return Shared<ConfigShell>(std::move(cfg));
}

// The callback keeps a bare pointer to this object, so it must outlive the process. The tests
// declare it before the process and wait for the exit before leaving.
struct Output {
    std::mutex mutex;
    std::string text;
    ShellOutputCallback callback() {
        return [this](std::string chunk) -> boost::asio::awaitable<void> {
            // Holding the lock in a coroutine is fine here because nothing is awaited under it.
            std::lock_guard lock(mutex);
            text += chunk;
            co_return;
        };
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return text;
    }
};

TEST(ClientShell, streams_both_pipes_and_publishes_the_exit_code) {
    Output out;
    auto proc = ClientShell::spawn(bash_config(), "echo hi; echo oops >&2; exit 3", out.callback());
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit(3));
    EXPECT_EQ(proc.exit_status(), std::optional<ShellExit>(3));
    auto text = out.get();
    // The two texts are looked for separately, as no order between the two pipes is promised.
    EXPECT_NE(text.find("hi\n"), std::string::npos);
    EXPECT_NE(text.find("oops\n"), std::string::npos);
    EXPECT_FALSE(proc.kill_requested());
}

// Output is read ahead while the callback works: a long stream into a
// callback that sometimes pauses still arrives whole and in order, one
// chunk of the pipe at a time, and the exit is published only after the
// last chunk.
TEST(ClientShell, a_long_stream_reaches_a_pausing_callback_whole_in_order_one_chunk_at_a_time) {
    // A call counts as inside from its first lock until its text is appended, so a pause in
    // between leaves room for an overlap to show.
    struct Seen {
        std::mutex mutex;
        std::string text;
        int inside = 0;
        int overlaps = 0;
        int chunks = 0;
        std::size_t biggest = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto proc = ClientShell::spawn(bash_config(), "seq 1 200000",
                                   [seen](std::string chunk) -> boost::asio::awaitable<void> {
                                       int n = 0;
                                       {
                                           // This lock ends before the pause: a coroutine may
                                           // resume on another thread, and a mutex must be
                                           // unlocked by the thread that locked it.
                                           std::lock_guard lock(seen->mutex);
                                           // The old value is tested: 0 for a call that is alone,
                                           // more when another has not finished.
                                           if (seen->inside++) ++seen->overlaps;
                                           seen->biggest = std::max(seen->biggest, chunk.size());
                                           n = ++seen->chunks;
                                       }
                                       if (n % 16 == 0) {
                                           boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                                                           std::chrono::milliseconds(2));
                                           co_await pause.async_wait(boost::asio::use_awaitable);
                                       }
                                       std::lock_guard lock(seen->mutex);
                                       seen->text += chunk;
                                       --seen->inside;
                                   });
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit(0));
    std::string expected;
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
    std::lock_guard lock(seen->mutex);
    const std::string& text = seen->text;
    EXPECT_TRUE(text == expected) << "got " << text.size() << " bytes, expected " << expected.size();
    EXPECT_EQ(seen->overlaps, 0);
    // The numbers 1 to 200000 with their line ends make 1,288,895 bytes, so chunks of at most 8192
    // bytes need at least 158 calls, well over the 100 asked for below.
    EXPECT_LE(seen->biggest, 8192u);
    EXPECT_GT(seen->chunks, 100);
}

TEST(ClientShell, kill_ends_the_whole_group_even_with_a_child_holding_the_pipes) {
    Output out;
    // The background sleep inherits the pipes. Ending bash alone would leave them open, and the
    // exit would wait for the sleep.
    auto proc = ClientShell::spawn(bash_config(), "sleep 100 & echo started; wait", out.callback());
    ASSERT_TRUE(eventually([&] { return out.get().find("started") != std::string::npos; }));
    pid_t pgid = *proc.pid();
    EXPECT_FALSE(proc.exit_status());
    proc.kill();
    // A repeated kill must change nothing in the result.
    proc.kill();
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit());
    EXPECT_TRUE(proc.kill_requested());
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
}

TEST(ClientShell, exit_waits_for_a_background_process_that_keeps_output_open) {
    Output out;
    auto proc = ClientShell::spawn(bash_config(), "(sleep 0.5; echo late) & exit 0", out.callback());
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit(0));
    // Published only after the background writer closed the pipe.
    EXPECT_NE(out.get().find("late"), std::string::npos);
}

TEST(ClientShell, a_signal_from_outside_gives_no_code) {
    Output out;
    // With exec, sleep takes over the shell's pid, so the signal below hits it directly.
    auto proc = ClientShell::spawn(bash_config(), "exec sleep 100", out.callback());
    ASSERT_TRUE(proc.pid());
    ASSERT_TRUE(eventually([&] { return ::kill(*proc.pid(), 0) == 0; }));
    ::kill(*proc.pid(), SIGTERM);
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit());
    EXPECT_FALSE(proc.kill_requested());
}

TEST(ClientShell, cpu_share_lowers_the_group_priority) {
    Output out;
    // The group lives until the test ends it, so the read below always finds
    // it; it is ended only once the shell's start-up files have run.
    auto proc = ClientShell::spawn(bash_config(80), "echo started; exec sleep 100", out.callback());
    ASSERT_TRUE(eventually([&] { return out.get().find("started") != std::string::npos; }));
    // A priority of -1 is a valid answer as well as the error value, so only errno, cleared first,
    // tells them apart.
    errno = 0;
    int nice = ::getpriority(PRIO_PGRP, static_cast<id_t>(*proc.pid()));
    EXPECT_EQ(errno, 0);
    // The share of 80 adds 4 to our own nice value, but never ends below 4: from 0 it gives 4,
    // from 5 it gives 9, from -5 still 4.
    EXPECT_EQ(nice, ::getpriority(PRIO_PROCESS, 0) + 4 > 4 ? ::getpriority(PRIO_PROCESS, 0) + 4 : 4);
    proc.kill();
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit());

    // From 11 to 96 the rows fit (100 - percent) / 5, rounded: 80 gives 4, and 11 gives 17.8, so
    // 18. At 10 and 1 the result is 19, the highest nice value; 0, 100 and -5 give none.
    const std::pair<std::int16_t, std::optional<int>> cases[] = {
        {0, {}}, {100, {}}, {-5, {}}, {11, 18}, {25, 15}, {50, 10}, {80, 4}, {90, 2}, {95, 1}, {96, 1}, {10, 19}, {1, 19},
    };
    for (auto [percent, expected] : cases) EXPECT_EQ(nice_for_cpu_percent(percent), expected) << percent;
}

TEST(ClientShell, cpu_share_of_a_niced_server_stays_below_the_server) {
    // This test's process is its own: niced by 5, the group's 4 counts from there (a
    // value of 4 alone would lift the group above us, refused to a user without rights).
    errno = 0;
    // From 0 this makes 5 and the group is expected at 9; both are capped at 19.
    const int own = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 5);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, own), 0);
    Output out;
    auto proc = ClientShell::spawn(bash_config(80), "echo started; exec sleep 100", out.callback());
    ASSERT_TRUE(eventually([&] { return out.get().find("started") != std::string::npos; }));
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PGRP, static_cast<id_t>(*proc.pid())), std::min(19, own + 4));
    EXPECT_EQ(errno, 0);
    proc.kill();
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit());
}

TEST(ClientShell, the_shell_holds_none_of_our_descriptors) {
    InheritableSocket sock;
    // Numbers 0 to 2 are the standard streams, which the shell has anyway, so only a higher one
    // can show a leak.
    ASSERT_GE(sock.fd, 3);
    Output out;
    auto proc = ClientShell::spawn(bash_config(), sock.probe(), out.callback());
    EXPECT_EQ(run_async(proc.wait_exit()), ShellExit(0));
    EXPECT_NE(out.get().find("fd-closed"), std::string::npos) << out.get();
}

TEST(ClientShell, start_failures_are_reported_and_nothing_runs) {
    Output out;
    auto cfg = bash_config();
    cfg.write()->shell_descr.exe.reset();
    try {
        ClientShell::spawn(cfg, "true", out.callback());
        // Reached only if spawn did not throw.
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "shell.exe is not set");
    }
    // Now the path is set but names nothing, so the system's own error text must reach the caller
    // of spawn.
    cfg.write()->shell_descr.exe = "/nonexistent/bash";
    try {
        ClientShell::spawn(cfg, "true", out.callback());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to start local shell: No such file or directory");
    }
}

}  // namespace
}  // namespace velmora::test
