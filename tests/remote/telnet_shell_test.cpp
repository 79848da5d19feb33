// The headless Telnet shell: login, commands and their cleaned output, against
// the real telnetd and a scripted router.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"
#include "remote/telnet_peers.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace telnet_shell_test {

namespace ct = entity::config_telnet;
using namespace std::chrono_literals;

// Drives ClientTelnetShell through open, exec and close over loopback connections, against a real
// telnetd or peers that play a fixed script. This helper builds what open takes: edit changes the
// configuration and its base before set_base joins them, so changes to either one reach the shell.
// The tests block in run_async until a coroutine ends, and compare failures by the text that
// error_text returns. A shell has to be opened before exec, and an open shell holds one slot of
// the process-wide session gate under its host and port, which several tests read back.
TelnetTarget target(std::uint16_t port, const std::function<void(ct::Model&, entity::ConfigTermBase&)>& edit = {}) {
    auto device = entity::device::make_default();
    device.id = "shell-dev";
    device.host = "127.0.0.1";
    auto config = ct::make_default();
    entity::ConfigTermBase base;
    base.port = port;
    if (edit) edit(config, base);
    entity::set_base(config, base);
    return TelnetTarget{Shared(config), Shared(device)};
}

TEST(TelnetShell, logs_in_to_telnetd_and_runs_commands) {
    if (!TelnetdServer::available()) GTEST_SKIP() << "telnetd or socat is not installed (scripts/install-deps.sh)";
    TelnetdServer server;
    if (!server.ready()) GTEST_SKIP() << "telnetd behind socat could not start";
    // telnetd sends bash's bare CR as CR NUL: read as CR whatever the
    // line-ending setting, so the prompt learned is "R1#" either way.
    for (const bool nvt_eol : {false, true}) {
        auto t = target(server.port(), [&](ct::Model& c, entity::ConfigTermBase& b) {
            c.nvt_eol = nvt_eol;
            b.username = "tester";
            b.password = "s3cret";
        });
        ClientTelnetShell shell("s0");
        run_async(shell.open(t));
        // The shell expands the sum, so "x-2" can come from the output alone and not from the
        // echoed command. The bare CR that printf writes between "a" and "b" is read as a line
        // end.
        EXPECT_EQ(run_async(shell.exec("printf 'a\\rb\\n'; echo x-$((1+1))", 30s)), "a\nb\nx-2") << nvt_eol;
        run_async(shell.close());
    }
    // A refused login: the password goes out once, then the open fails.
    auto wrong = target(server.port(), [](ct::Model&, entity::ConfigTermBase& b) {
        b.username = "tester";
        b.password = "wrong";
    });
    ClientTelnetShell refused("s2");
    EXPECT_EQ(error_text([&] { run_async(refused.open(wrong)); }),
              "telnet login failed: the device asked for credentials again after the password was sent");

    auto t = target(server.port(), [](ct::Model& c, entity::ConfigTermBase& b) {
        c.nvt_eol = true;
        b.username = "tester";
        // The blanks around the password are trimmed before it is sent, or this login would be
        // refused.
        b.password = " s3cret ";
    });
    auto shell = std::make_shared<ClientTelnetShell>("s1");
    run_async(shell->open(t));
    ASSERT_TRUE(shell->is_open());

    EXPECT_EQ(run_async(shell->exec("echo hello; echo world", 30s)), "hello\nworld");
    std::vector<std::string> pieces;
    // The lambda is a coroutine and its capture lives in the closure, not in the coroutine's
    // frame, so the function object must outlive the calls made through it; the shared pointer
    // keeps it alive.
    auto on_chunk = std::make_shared<std::function<boost::asio::awaitable<void>(std::string)>>(
        [&pieces](std::string piece) -> boost::asio::awaitable<void> {
            pieces.push_back(std::move(piece));
            co_return;
        });
    // The text is split into lines, the empty one is skipped and trailing blanks are cut. Three
    // commands run: "true" prints nothing, and the other two outputs are joined by a line end.
    EXPECT_EQ(run_async(shell->exec("true\r\n\r\necho a-$((20+22))   \necho b", 30s, on_chunk)), "a-42\nb");
    // A piece may end anywhere in the output, so they are joined before the search.
    std::string live;
    for (auto& p : pieces) live += p;
    EXPECT_NE(live.find("a-42"), std::string::npos);
    EXPECT_EQ(error_text([&] { run_async(shell->exec(" \n  \r\n", 30s)); }), "command is empty");

    // A second open of an open shell is refused and frees its slot at once.
    const auto key = telnet::TelnetSessionGate::key("127.0.0.1", server.port());
    // The count is read before and after the refused open: a leaked slot would show as 2, and a
    // wrongly freed one as 0.
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(key), 1u);
    EXPECT_EQ(error_text([&] { run_async(shell->open(t)); }), "telnet shell already opened");
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(key), 1u);
    EXPECT_EQ(run_async(shell->exec("echo still", 30s)), "still");

    run_async(shell->close());
    // Closing twice is allowed, and the slot is given back once.
    run_async(shell->close());
    EXPECT_EQ(telnet::TelnetSessionGate::global().active(key), 0u);
    // The check for an open shell comes before the check for an empty command, so this empty text
    // reports the closed shell.
    EXPECT_EQ(error_text([&] { run_async(shell->exec("", 30s)); }), "telnet shell not opened");
}

// A router that asks for a user name and password, pages long output and
// answers each line it receives.
void router(PeerConn& c) {
    // This is the window size: 1, 255 is 1 * 256 + 255 = 511 columns and 3, 232 is 3 * 256 + 232 =
    // 1000 rows. The data byte 255 is sent doubled because a single one starts a Telnet command.
    c.wait_for(bytes({255, 250, 31, 1, 255, 255, 3, 232, 255, 240}));
    c.send("\r\nUser Access Verification\r\n\r\nUsername: ");
    c.wait_for("admin\r");
    c.send("\r\nPassword: ");
    c.wait_for("pw\r");
    c.send("\r\n<R1>");
    // Reading starts behind the credentials, so their line ends are not taken for commands.
    std::size_t at = c.received.size();
    for (;;) {
        if (!c.read_until([&](const std::string& r) { return r.find('\r', at) != std::string::npos; }, 10s)) return;
        auto end = c.received.find('\r', at);
        auto line = c.received.substr(at, end - at);
        // Moving just past the CR keeps later input in place, so lines that arrive together are
        // still answered one by one.
        at = end + 1;
        if (line.empty()) {
            c.send("\r\n<R1>");
        } else if (line == "display version") {
            c.send(line + "\r\nVRP software\r\n  ---- More ----");
            c.read_until([&](const std::string& r) { return r.find(' ', at) != std::string::npos; }, 5s);
            // The blank that answers the pager is used up here; left in place, it would become the
            // first character of the next command.
            at = c.received.find(' ', at) + 1;
            c.send("Uptime 3 days\r\n<R1>");
        } else if (line == "system-view") {
            c.send(line + "\r\n[R1]");
        } else if (line == "mute") {
            c.send("\r\n<R1>");  // no echo
        } else if (line == "hang") {
            // Echo but no prompt: the echo check passes, and the total time-out has to end the
            // command.
            c.send(line + "\r\n");
        } else {
            c.send(line + "\r\nError: Unrecognized command\r\n<R1>");
        }
    }
}

TEST(TelnetShell, answers_login_prompts_and_pagers_of_a_router) {
    ScriptedPeer peer(router);
    auto t = target(peer.port(), [](ct::Model& c, entity::ConfigTermBase& b) {
        b.username = "admin";
        b.password = "pw";
        // Keeps the wait for the missing echo of "mute" short.
        c.cmd_verify_timeout_seconds = 1;
    });
    ClientTelnetShell shell("r1");
    run_async(shell.open(t));
        // The pager text never reaches the output; the blanks before it stay.
    EXPECT_EQ(run_async(shell.exec("display version", 30s)), "VRP software\n  Uptime 3 days");
    // '<R1>' learned before the command also accepts '[R1]' after it.
    EXPECT_EQ(run_async(shell.exec("system-view", 30s)), "");
    // No echo within the verify time-out fails the line.
    EXPECT_EQ(error_text([&] { run_async(shell.exec("mute", 30s)); }),
              "command \"mute\" echo verification timed out, command echo not seen (disable cmd_verify or increase "
              "its timeout in the device Telnet config)");
    // The message names "<R1>" although "system-view" ended on "[R1]": the prompt learned at the
    // open is kept. The failed "mute" before it has not closed the shell either.
    EXPECT_EQ(error_text([&] { run_async(shell.exec("hang", 2s)); }),
              "command \"hang\" exceeded total execution timeout, prompt <R1> not matched");
    run_async(shell.close());
}

// Output that comes as the shell's read slice (50 ms) runs out is kept: the
// pieces come 50 ms and 0 to 600 µs apart (each offset once, in a shuffled
// order), so some land just as the slice of the read after the one before
// them ends, and every one of them must be in the output.
TEST(TelnetShell, output_arriving_as_a_read_slice_ends_is_kept) {
    constexpr int kPieces = 160;
    ScriptedPeer peer([](PeerConn& c) {
        c.send("R1#");
        std::size_t at = 0;
        for (;;) {
            if (!c.read_until([&](const std::string& r) { return r.find('\r', at) != std::string::npos; }, 10s)) return;
            const auto end = c.received.find('\r', at);
            const auto line = c.received.substr(at, end - at);
            at = end + 1;
            // Other lines get a bare prompt, so anything sent ahead of the test's command cannot
            // set off the burst.
            if (line != "burst") {
                c.send("\r\nR1#");
                continue;
            }
            c.send("burst\r\n");
            // Send times are added up from one start, so a late wake-up or a slow send does not
            // shift the pieces that follow.
            auto next = std::chrono::steady_clock::now();
            for (int i = 0; i < kPieces; ++i) {
                // 37 and 160 share no factor, so the remainders run through 0 to 159 without
                // repeating. Piece 1 gives 37 * 600 / 160 = 138 µs, piece 5 gives 25 * 600 / 160 =
                // 93 µs, and the largest offset is 596 µs.
                next += std::chrono::microseconds(50000 + (i * 37 % kPieces) * 600 / kPieces);
                std::this_thread::sleep_until(next);
                c.send("p" + std::to_string(i) + "\r\n");
            }
            c.send("R1#");
        }
    });
    ClientTelnetShell shell("slice");
    run_async(shell.open(target(peer.port())));
    std::string want;
    for (int i = 0; i < kPieces; ++i) want += (i ? "\np" : "p") + std::to_string(i);
    // The burst takes about 8 s (160 pieces of a little over 50 ms), well within the 60 s limit. A
    // lost or reordered piece breaks the comparison.
    EXPECT_EQ(run_async(shell.exec("burst", 60s)), want);
    run_async(shell.close());
}

TEST(TelnetShell, puts_exactly_the_negotiation_bytes_on_the_wire_first) {
    std::promise<std::string> first;
    ScriptedPeer peer([&](PeerConn& c) {
        c.send("R1#");
        c.read_until([](const std::string& r) { return r.size() >= 25; }, 5s);
        // Cut to 25 bytes so that whatever the client sends next cannot disturb the comparison.
        first.set_value(c.received.substr(0, 25));
        // This text is not expected; the wait keeps the connection up while the shell finishes its
        // open.
        c.wait_for("never", 3s);
    });
    ClientTelnetShell shell("w1");
    run_async(shell.open(target(peer.port())));
    // Five option requests of three bytes make 15, and the window size of 511 by 1000 with its
    // doubled 255 adds 10, which gives the 25 bytes the peer waits for.
    EXPECT_EQ(first.get_future().get(), bytes({0xff, 0xfb, 0x1f, 0xff, 0xfb, 0x18, 0xff, 0xfd, 0x01, 0xff, 0xfd, 0x03,
                                               0xff, 0xfd, 0x19, 0xff, 0xfa, 0x1f, 0x01, 0xff, 0xff, 0x03, 0xe8, 0xff,
                                               0xf0}));
    run_async(shell.close());
}

TEST(TelnetShell, open_failures_leave_the_shell_empty_and_the_slot_free) {
    ScriptedPeer banner([](PeerConn& c) {
        c.send("Welcome, nothing to see here\r\n");
        // The connection stays up for 8 s so that the shell's own login limit ends the open; an
        // earlier hang-up would give the error for a closed connection instead.
        c.wait_for("never", 8s);
    });
    ScriptedPeer ssh([](PeerConn& c) {
        c.send("SSH-2.0-x\r\n");
        c.wait_for("never", 3s);
    });
    ScriptedPeer drop([](PeerConn& c) {
        c.send("login: ");
        // The peer's script ends once the user name is in, which drops the connection in the
        // middle of the login.
        c.wait_for("u\r", 5s);
    });
    struct Case {
        std::uint16_t port;
        std::string error;
    };
    const Case cases[] = {
        {banner.port(), "telnet login failed: device neither asked for credentials nor showed a recognizable prompt"},
        {ssh.port(), "Telnet probe failed: remote endpoint is not a telnet service"},
        {drop.port(), "telnet connection closed by peer"},
    };
    for (const auto& c : cases) {
        ClientTelnetShell shell("f1");
        auto t = target(c.port, [](ct::Model&, entity::ConfigTermBase& b) { b.username = "u"; });
        EXPECT_EQ(error_text([&] { run_async(shell.open(t)); }), c.error);
        EXPECT_FALSE(shell.is_open());
        // Read without polling: the slot must be free by the time the failed open returns.
        EXPECT_EQ(telnet::TelnetSessionGate::global().active(telnet::TelnetSessionGate::key("127.0.0.1", c.port)), 0u);
    }
    ClientTelnetShell refused("f2");
    velmora::test::ClosedPort closed;
    auto port = closed.port();
    auto failure = error_text([&] { run_async(refused.open(target(port))); });
    // Only the start is compared, since the reason after the colon comes from the system and can
    // differ.
    EXPECT_EQ(failure.rfind("Failed to connect telnet 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << failure;
}

}  // namespace
}  // namespace velmora::test
