#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "core/error.hpp"
#include "platform/shell/shell_test_support.hpp"

namespace velmora::test {
namespace {

using boost::asio::awaitable;

std::string error_of(awaitable<void> op) {
    try {
        run_async(std::move(op));
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "";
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
    run_async(client.open(bash_context(), log.sink()));
    run_async(client.write("seq 1 30000; exit 3\r"));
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
    EXPECT_EQ(expected, 30001);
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

}  // namespace
}  // namespace velmora::test
