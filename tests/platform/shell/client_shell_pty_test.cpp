#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.hpp"
#include "core/temp_dir.hpp"
#include "platform/shell/shell_test_support.hpp"

namespace velmora::test {
namespace client_shell_pty_test {

using boost::asio::awaitable;

std::string error_of(awaitable<void> op) {
    try {
        run_async(std::move(op));
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "";
}

// Holds the first output (holding `marker`) a second, so that what the shell prints meanwhile
// piles up in the terminal's queue.
ShellEventSink first_output_held(ShellEventSink inner, std::string marker = {}) {
    auto held = std::make_shared<std::atomic<bool>>(false);
    return [inner = std::move(inner), held, marker](RespEventShell ev) -> awaitable<void> {
        auto* out = std::get_if<RespEventShell::Output>(&ev.kind);
        if (out && out->bytes.find(marker) != std::string::npos && !held->exchange(true)) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_await inner(std::move(ev));
    };
}

TEST(ClientShellPty, runs_commands_resizes_and_leaves_no_process_group) {
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(24, 80), log.sink()));
    ASSERT_TRUE(client.pid());
    pid_t pgid = *client.pid();

    run_async(client.write("echo hel''lo\r"));
    EXPECT_TRUE(log.wait_output("hello"));
    run_async(client.write("stty size\r"));
    EXPECT_TRUE(log.wait_output("24 80"));

    run_async(client.set_window_size(WindowSize{96, 120, 40, 800, 600}));
    run_async(client.write("stty size\r"));
    EXPECT_TRUE(log.wait_output("40 120"));

    run_async(client.close());
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
    auto codes = log.codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 0);
    // The closing event (closed, or the killed shell's exit) reaches the sink
    // before close returns.
    EXPECT_TRUE(codes.back() == 1 || codes.back() == 4) << codes.back();
    EXPECT_EQ(error_of(client.write("x")), "Session not found or already closed");
}

TEST(ClientShellPty, exit_delivers_all_output_then_the_exit_code) {
    ClientShellPty client;
    EventLog log;
    log.delay = std::chrono::microseconds(300);  // a sink slower than the shell
    // The first output is held a while, so that the reader runs out of room
    // in the queue whichever thread it reads on.
    auto sink = first_output_held(log.sink());
    run_async(client.open(bash_context(), sink));
    run_async(client.write("seq 1 200000; exit 3\r"));
    ASSERT_TRUE(log.wait_code(4, std::chrono::seconds(60)));

    auto events = log.events();
    ASSERT_TRUE(std::holds_alternative<RespEventShell::Exit>(events.back().kind));
    EXPECT_EQ(std::get<RespEventShell::Exit>(events.back().kind).code, 3);
    // Every number arrives, in order: no chunk was dropped on the way.
    auto out = log.output();
    std::regex line(R"((\d+)\r\n)");
    int expected = 1;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
        if (std::stoi((*it)[1]) == expected) ++expected;
    }
    EXPECT_EQ(expected, 200001);
    run_async(client.close());
}

// Output that piled up behind a busy sink is joined into large events, each
// within what one socket event carries at the payload limit the socket
// announces (1,000,000 characters, up to four a byte): a larger one would go
// out cut into a full event and a small one.
TEST(ClientShellPty, output_behind_a_busy_sink_goes_in_large_events_that_one_socket_event_carries) {
    constexpr std::size_t kOneSocketEvent = (1'000'000 - 100) / 4;
    ClientShellPty client;
    EventLog log;
    // Held on the command's output, not its echo: the echo may be handed on
    // by the writer, which holds the reader while it does. The output starts
    // a moment after the echo, so that the writer's read of the echo cannot
    // take the marker with it and hold the sink while the reader waits.
    auto sink = first_output_held(log.sink(), "2\r\n3\r\n");
    run_async(client.open(bash_context(), sink));
    run_async(client.write("sleep 0.2; seq 1 400000; exit 0\r"));
    ASSERT_TRUE(log.wait_code(4, std::chrono::seconds(60)));

    std::size_t largest = 0, total = 0;
    for (const auto& e : log.events()) {
        if (auto* o = std::get_if<RespEventShell::Output>(&e.kind)) {
            largest = std::max(largest, o->bytes.size());
            total += o->bytes.size();
        }
    }
    EXPECT_GT(total, 2'700'000u);
    EXPECT_LE(largest, kOneSocketEvent);
    // Joined: one read takes at most 64 KiB. (How much piles up depends on
    // the sizes of the reads the queue holds.)
    EXPECT_GT(largest, 64u * 1024);
    run_async(client.close());
}

TEST(ClientShellPty, open_errors_leave_the_client_usable_or_untouched) {
    ClientShellPty client;
    EventLog log;
    auto ctx = bash_context();
    ctx->config.write()->shell_descr.exe.reset();
    EXPECT_EQ(error_of(client.open(ctx, log.sink())), "shell.exe is required!");
    // The failed check did not mark the client opened.
    run_async(client.open(bash_context(), log.sink()));
    auto pid = client.pid();
    EXPECT_EQ(error_of(client.open(bash_context(), log.sink())), "shell already opened");
    EXPECT_EQ(client.pid(), pid);
    run_async(client.close());

    ClientShellPty missing;
    auto bad = bash_context();
    bad->config.write()->shell_descr.exe = "/nonexistent/shell";
    EXPECT_EQ(error_of(missing.open(bad, log.sink())),
              "Start the shell process error: No such file or directory!");
    EXPECT_EQ(error_of(missing.write("x")), "Session not found or already closed");

    ClientShellPty never;
    EXPECT_EQ(error_of(never.close()), "");
    EXPECT_EQ(error_of(never.set_window_size({})), "Session not found or already closed");
}

TEST(ClientShellPty, the_shell_holds_none_of_our_descriptors) {
    InheritableSocket sock;
    ASSERT_GE(sock.fd, 3);
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(), log.sink()));
    run_async(client.write(sock.probe() + "\r"));
    EXPECT_TRUE(log.wait_output("fd-closed\r\n")) << log.output();
    run_async(client.close());
}

TEST(ClientShellPty, starts_in_the_working_directory) {
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(24, 80, "/usr/share"), log.sink()));
    run_async(client.write("pwd\r"));
    EXPECT_TRUE(log.wait_output("/usr/share\r\n"));
    run_async(client.close());
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Starts `op` on the runtime; the caller waits on the future with a bound,
// so that a close that never ends fails the test instead of hanging it.
std::future<void> start_async(awaitable<void> op) {
    runtime::start();
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(op), boost::asio::use_future);
}

TEST(ClientShellPty, a_closed_terminal_hangs_up_so_the_shell_saves_history_and_runs_its_exit_trap) {
    TempDir tmp;
    auto history = tmp / "history";
    auto trapped = tmp / "trapped";
    ClientShellPty client;
    EventLog log;
    auto ctx = bash_context();
    ctx->config.write()->shell_descr.env.push_back({"HISTFILE", history.string()});
    run_async(client.open(ctx, log.sink()));
    run_async(client.write("echo typed-$((40+2))\r"));
    ASSERT_TRUE(log.wait_output("typed-42"));
    run_async(client.write("trap 'echo bye > " + trapped.string() + "' EXIT; echo trap-$((1+1))\r"));
    ASSERT_TRUE(log.wait_output("trap-2"));
    run_async(client.close());
    EXPECT_TRUE(eventually([&] { return slurp(trapped) == "bye\n"; })) << slurp(trapped);
    EXPECT_TRUE(eventually([&] { return slurp(history).find("echo typed-$((40+2))") != std::string::npos; }))
        << slurp(history);
}

TEST(ClientShellPty, a_shell_that_ignores_the_hangup_is_killed_after_the_grace) {
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(), log.sink()));
    pid_t pgid = *client.pid();
    run_async(client.write("trap '' HUP; echo ignoring-$((1+1))\r"));
    ASSERT_TRUE(log.wait_output("ignoring-2"));
    auto closed = start_async(client.close());
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    closed.get();
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
}

// A close while output pours in, behind a sink slower than the shell: the
// reader is then waiting for the dispatcher, wherever it reads.
TEST(ClientShellPty, a_close_amid_bulk_output_ends_the_session_at_once) {
    ClientShellPty client;
    EventLog log;
    log.delay = std::chrono::microseconds(500);
    run_async(client.open(bash_context(), log.sink()));
    pid_t pgid = *client.pid();
    run_async(client.write("yes 0123456789abcdef\r"));
    ASSERT_TRUE(log.wait_output("abcdef\r\n0123456789abcdef"));
    auto closed = start_async(client.close());
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    closed.get();
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
    auto codes = log.codes();
    EXPECT_TRUE(codes.back() == 1 || codes.back() == 4) << codes.back();
}

// The sink may hold the last reference to its client and let go of it on the
// exit: the session then ends on the terminal's own thread.
TEST(ClientShellPty, a_sink_may_drop_the_last_hold_on_its_client) {
    auto client = std::make_shared<ClientShellPty>();
    auto held = std::make_shared<std::shared_ptr<ClientShellPty>>(client);
    std::promise<void> dropped;
    auto sink = [held, &dropped](RespEventShell ev) -> boost::asio::awaitable<void> {
        if (std::holds_alternative<RespEventShell::Exit>(ev.kind)) {
            held->reset();
            dropped.set_value();
        }
        co_return;
    };
    run_async(client->open(bash_context(), sink));
    std::weak_ptr<ClientShellPty> watch = client;
    run_async(client->write("exit 5\r"));
    client.reset();
    ASSERT_EQ(dropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(ClientShellPty, input_beyond_what_the_terminal_buffers_arrives_whole_and_in_order) {
    TempDir tmp;
    auto file = tmp / "typed";
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(), log.sink()));
    run_async(client.write("stty raw -echo; echo rea''dy; head -c 300000 > " + file.string() + "; echo got-$((1+1))\r"));
    ASSERT_TRUE(log.wait_output("ready"));  // said once the terminal is raw
    std::string expected;
    for (char c : {'a', 'b', 'c'}) {
        std::string chunk(100000, c);
        expected += chunk;
        run_async(client.write(std::move(chunk)));
    }
    EXPECT_TRUE(log.wait_output("got-2", std::chrono::seconds(30)));
    EXPECT_TRUE(slurp(file) == expected) << slurp(file).size();
    run_async(client.close());
}

TEST(ClientShellPty, keys_typed_one_by_one_echo_in_order_also_after_keys_nothing_answered) {
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(), log.sink()));
    run_async(client.write("stty -echo; echo rea''dy; read -r word; stty echo; echo got-${#word}\r"));
    ASSERT_TRUE(log.wait_output("ready"));
    // Keys the terminal does not echo, as at a password prompt, then keys it
    // echoes: each typed key is a write of its own, as a user types them.
    auto type = [&](std::string_view keys) {
        for (char c : keys) {
            run_async(client.write(std::string(1, c)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    type("s3cr3t\r");
    ASSERT_TRUE(log.wait_output("got-6"));
    type("echo ty''ped-by-hand");
    EXPECT_TRUE(log.wait_output("echo ty''ped-by-hand"));
    type("\r");
    EXPECT_TRUE(log.wait_output("\rtyped-by-hand\r\n")) << log.output();
    EXPECT_EQ(log.output().find("s3cr3t"), std::string::npos) << log.output();
    run_async(client.close());
}

// Keys typed while the shell prints, some read and handed on by the writer
// as their echo, the rest by the reader, with a slow sink: every byte comes
// once and in order, and the sink is never entered twice at once.
TEST(ClientShellPty, keys_typed_amid_output_come_once_and_in_order_with_it) {
    ClientShellPty client;
    EventLog log;
    log.delay = std::chrono::microseconds(200);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto inner = log.sink();
    ShellEventSink sink = [&inside, &overlapped, inner](RespEventShell ev) -> awaitable<void> {
        if (inside.fetch_add(1) != 0) overlapped = true;
        co_await inner(std::move(ev));
        inside.fetch_sub(1);
    };
    run_async(client.open(bash_context(), sink));
    constexpr int kLines = 20000;
    run_async(client.write("for i in $(seq 1 " + std::to_string(kLines) +
                           "); do echo line-$i; done; echo do''ne; read -r typed; echo got-${#typed}\r"));
    ASSERT_TRUE(log.wait_output("line-1\r\n"));
    // The terminal echoes each key as it comes, wherever the output is.
    constexpr int kKeys = 300;
    for (int i = 0; i < kKeys; ++i) run_async(client.write("z"));
    ASSERT_TRUE(log.wait_output("done\r\n", std::chrono::seconds(30)));
    run_async(client.write("\r"));
    ASSERT_TRUE(log.wait_output("got-" + std::to_string(kKeys), std::chrono::seconds(30))) << log.output().size();
    auto out = log.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), 'z'), kKeys);
    std::erase(out, 'z');
    std::string lines = "\r";
    for (int i = 1; i <= kLines; ++i) lines += "line-" + std::to_string(i) + "\r\n";
    lines += "done\r\n";
    EXPECT_NE(out.find(lines), std::string::npos) << [&] {
        auto at = out.find("\rline-1\r\n");
        if (at == std::string::npos) return "no first line: " + out.substr(0, 300);
        std::size_t i = 0;
        while (at + i < out.size() && i < lines.size() && out[at + i] == lines[i]) ++i;
        return "diverges at " + std::to_string(i) + ": " + out.substr(at + (i > 40 ? i - 40 : 0), 120);
    }();
    EXPECT_FALSE(overlapped.load());
    run_async(client.close());
}

// While a writer watches for its key's echo the reader is not woken by
// output; what the writer does not take is the reader's once the watch
// ends: an echo behind output the sink still holds, and an answer that
// comes after the watch.
TEST(ClientShellPty, output_a_watching_writer_leaves_reaches_the_sink_through_the_reader) {
    struct Case {
        const char* name;
        bool hold;  // the sink holds the first output a second
        std::string command;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"behind held output", true, "echo he''ld; read -rn1 k; echo; echo got-$k\r", "held\r\nq\r\ngot-q\r\n"},
        {"after the watch", false, "echo rea''dy; read -rsn1 k; sleep 0.05; echo late-$k\r", "ready\r\nlate-q\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientShellPty client;
        EventLog log;
        run_async(client.open(bash_context(), c.hold ? first_output_held(log.sink(), "held") : log.sink()));
        run_async(client.write(c.command));
        if (!c.hold) ASSERT_TRUE(log.wait_output("ready\r\n"));
        // Held, the output has reached the sink by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run_async(client.write("q"));
        EXPECT_TRUE(log.wait_output(c.expected)) << log.output();
        run_async(client.close());
    }
}

TEST(ClientShellPty, input_the_terminal_does_not_read_never_holds_up_a_close) {
    ClientShellPty client;
    EventLog log;
    run_async(client.open(bash_context(), log.sink()));
    pid_t pgid = *client.pid();
    run_async(client.write("echo sleeping; sleep 1000\r"));
    ASSERT_TRUE(log.wait_output("sleeping\r\n"));
    // Far more than the terminal buffers: the rest waits in our queue, and
    // the writes return at once instead of waiting for a reader.
    for (int i = 0; i < 2; ++i) {
        auto wrote = start_async(client.write(std::string(1u << 20, 'x')));
        ASSERT_EQ(wrote.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        wrote.get();
    }
    EXPECT_EQ(error_of(client.write(std::string(4u << 20, 'y'))),
              "Failed to write to PTY: the terminal does not read its input");
    auto closed = start_async(client.close());
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    closed.get();
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
    EXPECT_EQ(error_of(client.write("x")), "Session not found or already closed");
}

}  // namespace
}  // namespace velmora::test
