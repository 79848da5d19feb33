// Prompt recognition, the shell's output windows, auto-login decisions and
// the per-host session gate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "remote/telnet/auth/auth_login.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/prompt/prompt_pattern.hpp"
#include "remote/telnet/prompt/prompt_text.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace telnet_prompt_gate_test {

using namespace velmora::telnet;
namespace pt = telnet::prompt_text;
namespace ct = entity::config_telnet;

// Checks the text helpers, the prompt patterns, the login decisions and the slot counting behind a
// Telnet session, with no device on the other end. The text helpers clean device output so that
// the patterns can judge its last line, and the login decisions rest on such verdicts. login_step
// offers a credential together with the step that follows it, and credential_sent records that
// step, so a caller has to pair the two or a sent credential goes unrecorded. The gate tests share
// one process-wide gate, so they use host names of their own, and a permit gives its slot back
// when it is destroyed.
TEST(TelnetPromptText, cleans_output_for_prompt_decisions) {
    // CR CR LF, CR LF, LF CR and a lone CR each come out as one LF.
    EXPECT_EQ(pt::normalize_linefeeds("a\r\r\nb\r\nc\n\rd\re"), "a\nb\nc\nd\ne");
    // Pairs are taken from left to right: CR LF goes first, which leaves the last CR on its own,
    // so two line ends come out.
    EXPECT_EQ(pt::normalize_linefeeds("x\r\n\ry"), "x\n\ny");
    // The cursor-left sequence takes effect instead of just being dropped: it takes back the blank
    // after "ab", so "c" follows directly. The title, colour and charset sequences leave nothing
    // behind.
    EXPECT_EQ(pt::strip_ansi_escape_codes("ab \x1b[1Dc\x1b]0;t\x07\x1b[31mred\x1b(B"), "abcred");
    // Without an ESC byte the text comes back untouched, control bytes included; backspaces are
    // the work of render_backspaces.
    EXPECT_EQ(pt::strip_ansi_escape_codes("no\bescape\x01"), "no\bescape\x01");
    EXPECT_EQ(pt::strip_command_echo("show ver", "\r\nshow ver\r\nVersion 1"), "Version 1");
    EXPECT_EQ(pt::strip_command_echo("show ver", "\bshow ver\nV"), "V");
    // If the first line with text is not the command, nothing is cut, not even the leading line
    // end, so a missing echo costs no output.
    EXPECT_EQ(pt::strip_command_echo("show ver", "\nother\nV"), "\nother\nV");
    // A pager rubbed out, a typing slip put right, a backspace at a line's start, overwritten UTF-8.
    EXPECT_EQ(pt::render_backspaces("a\n --More-- \b\b\b\b\b\b\b\b\b\b          \b\b\b\b\b\b\b\b\b\bb 1\nc"),
              "a\nb 1       \nc");
    // A backspace moves the cursor and erases nothing: two steps back from "shwo" land behind
    // "sh", "ow" overwrites "wo", and " run" is appended.
    EXPECT_EQ(pt::render_backspaces("shwo\b\bow run"), "show run");
    // The second backspace finds the cursor at the start of its line and does nothing, so the line
    // above stays whole.
    EXPECT_EQ(pt::render_backspaces("x\n\b\by"), "x\ny");
    // Both characters take three bytes in UTF-8, yet two backspaces cover the pair: the cursor
    // steps by character, not by byte.
    EXPECT_EQ(pt::render_backspaces("端口\b\bab"), "ab");
    EXPECT_EQ(pt::render_backspaces("no backspace"), "no backspace");
    EXPECT_EQ(pt::strip_trailing_prompt("R1#", "a\nb\nR1#\n"), "a\nb");
    // A prompt that does not match leaves the last line in place, though the line end after it
    // still goes. An empty prompt, as in the next check, changes nothing at all.
    EXPECT_EQ(pt::strip_trailing_prompt("X#", "a\nb\nR1#\n"), "a\nb\nR1#");
    EXPECT_EQ(pt::strip_trailing_prompt("", "a\n"), "a\n");
    EXPECT_EQ(pt::extract_base_prompt("<HOST>"), "HOST");
    // The opening bracket and the final sign come off, but the "]" before that sign stays part of
    // the base.
    EXPECT_EQ(pt::extract_base_prompt("[root ~]$"), "root ~]");
    EXPECT_EQ(pt::extract_base_prompt(" R1(config)# "), "R1(config)");
    EXPECT_EQ(pt::normalize_command("show run \t"), "show run\r");
    EXPECT_EQ(pt::trim_line_ends("a  \nb\t\n"), "a\nb\n");
    // The last line that holds text is the prompt line; blank lines after it are skipped, and text
    // made of blanks alone gives nullopt.
    EXPECT_EQ(pt::extract_prompt_line("x\n  R1#  \n \n"), "R1#");
    EXPECT_EQ(pt::extract_prompt_line(" \n\n"), std::nullopt);
}

TEST(TelnetPromptPattern, defaults_configured_patterns_and_bad_ones) {
    ct::Model config = ct::make_default();
    {
        LogCapture log;
        // A pattern of blanks counts as not configured, so the default takes its place.
        config.username_pattern = "   ";
        // An unclosed group does not compile. The default replaces it and a warning is logged, so
        // one bad setting does not stop the other patterns from being built.
        config.prompt_pri_pattern = "(";
        auto p = TelnetPromptPattern::from_config(config);
        EXPECT_EQ(p.username_pattern.pattern(), ct::USERNAME_PATTERN);
        EXPECT_EQ(p.prompt_pri_pattern.pattern(), ct::PROMPT_PRI_PATTERN);
        EXPECT_EQ(p.more_response, " ");
        bool warned = false;
        // rfind with position 0 is a starts-with test, used because the text of the fallback
        // pattern follows and is left out of the comparison.
        for (auto& l : log.lines()) warned |= l.rfind("[telnet] 正则编译失败，回退默认值 pattern=( fallback=", 0) == 0;
        EXPECT_TRUE(warned);
    }
    auto p = TelnetPromptPattern::from_config(ct::make_default());
    // Blanks and empty lines behind a device prompt are tolerated, unlike the line end behind a
    // login prompt further down.
    EXPECT_TRUE(p.is_device_prompt("x\nrouter>   \n\n"));
    EXPECT_FALSE(p.is_device_prompt("router> show"));
    EXPECT_TRUE(p.is_password_prompt("Password:"));
    EXPECT_TRUE(p.is_password_prompt("PASSWORD: "));
    EXPECT_FALSE(p.is_password_prompt("Password:\nwelcome"));
    EXPECT_TRUE(p.is_username_prompt("Debian\nhost login: "));
    EXPECT_TRUE(p.is_username_prompt("User Name :"));
    // A prompt waits at the end of what was received, not anywhere in a line.
    EXPECT_FALSE(p.is_username_prompt("Last login: Sat Dec 19 19:38:53 UTC 2026 from 127.0.0.1 on pts/3"));
    EXPECT_FALSE(p.is_username_prompt("Login incorrect"));
    // A line end after the colon means that the device has moved on and is not waiting for a user
    // name.
    EXPECT_FALSE(p.is_username_prompt("host login: \r\n"));
    EXPECT_FALSE(p.is_password_prompt("Password for bob: see the wiki"));
    EXPECT_TRUE(p.is_password_prompt("bob@host's password: "));
    EXPECT_TRUE(p.is_device_prompt("Linux host\nbob@host:~$ "));
    EXPECT_TRUE(p.is_device_prompt("host% "));
    EXPECT_TRUE(p.find_more_prompt("a\n--More--"));
    EXPECT_TRUE(p.find_more_prompt("a\n-- More (q to quit) --"));
    EXPECT_FALSE(p.find_more_prompt("- more -"));
    // The prompt learned before a command need not come back unchanged: a mode suffix or another
    // pair of brackets around the same name still ends the command, while another host name does
    // not.
    EXPECT_TRUE(p.is_command_end("R1#", "x\nR1(config)#"));
    EXPECT_FALSE(p.is_command_end("R1#", "x\nR2#"));
    EXPECT_TRUE(p.is_command_end("<R1>", "x\n[R1]"));

    config = ct::make_default();
    // As a regular expression this is a literal dollar sign, optional blanks and the end of the
    // text.
    config.prompt_pri_pattern = "\\$\\s*$";
    config.more_response = "q";
    auto custom = TelnetPromptPattern::from_config(config);
    EXPECT_TRUE(custom.is_device_prompt("user@h:~$ "));
    EXPECT_EQ(custom.more_response, "q");
}

TEST(TelnetShellWindow, tail_window_starts_on_a_character_boundary) {
    EXPECT_EQ(ClientTelnetShell::window_start(""), 0u);
    EXPECT_EQ(ClientTelnetShell::window_start(std::string(4096, 'a')), 0u);
    // The window is 4096 bytes: 4097 bytes start at 1, and up to 4096 start at 0.
    EXPECT_EQ(ClientTelnetShell::window_start(std::string(4097, 'a')), 1u);
    // "é" is two bytes: byte 1 is a continuation byte.
    EXPECT_EQ(ClientTelnetShell::window_start("\xc3\xa9" + std::string(4095, 'a')), 2u);
    // The text is 2 + 4095 = 4097 bytes, so the plain start would be 1, in the middle of the
    // character. The start moves forward to 2, and the view is one byte short of the full window.
    EXPECT_EQ(ClientTelnetShell::tail_view("\xc3\xa9" + std::string(4095, 'a')), std::string(4095, 'a'));

    // Of these four calls, the one with text, 0 and true yields a value, and that value is
    // trimmed. Blank text, a 5 or a false gives nullopt, which a caller must read as nothing to
    // send.
    EXPECT_EQ(ClientTelnetShell::pick_credential(std::string("  bob "), 0, true), "bob");
    EXPECT_EQ(ClientTelnetShell::pick_credential(std::string("bob"), 5, true), std::nullopt);
    EXPECT_EQ(ClientTelnetShell::pick_credential(std::string("   "), 0, true), std::nullopt);
    EXPECT_EQ(ClientTelnetShell::pick_credential(std::string("bob"), 0, false), std::nullopt);

    auto device = entity::device::make_default();
    TelnetTarget target{Shared<ct::Model>(ct::make_default()), Shared<entity::device::Model>(device)};
    EXPECT_EQ(ClientTelnetShell::resolve_disable_paging(target, 602), "screen-length 0 temporary");
    EXPECT_EQ(ClientTelnetShell::resolve_disable_paging(target, 700), std::nullopt);
    // A command of blanks switches the paging command off even for a known code; it does not bring
    // back the default.
    target.config.write()->disable_paging_command = "  ";
    EXPECT_EQ(ClientTelnetShell::resolve_disable_paging(target, 602), std::nullopt);
    // An unknown code maps to 0 instead of passing through.
    EXPECT_EQ(ClientTelnetShell::known_os_code(700), 0);
    EXPECT_EQ(ClientTelnetShell::known_os_code(602), 602);

    EXPECT_EQ(ClientTelnetShell::resolve_terminal_type(target), "vt100");
    // Empty entries in the list are skipped, so the first usable name wins; with no list at all,
    // "vt100" was the answer above.
    ct::set_terminal_types(*target.config.write(), std::vector<std::string>{"", "xterm"});
    EXPECT_EQ(ClientTelnetShell::resolve_terminal_type(target), "xterm");
}

// The auto-login of the terminal, chunk by chunk, over a table of devices.
TEST(TelnetAutoLogin, answers_only_recognised_prompts) {
    // The loop reads sent with the index of chunks, so both lists must have the same length. The
    // end step does not show that a login has ended: it can still read WaitingPrompt or
    // UsernameSent, and a last prompt that gets no answer is what proves it.
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        std::vector<std::string> chunks;
        std::vector<std::string> sent;  // credential per chunk ("" = nothing)
        LoginStep end;
    };
    // The last two rows mark the line limit: after two lines a repeated "login: " is answered
    // again, while 5 + 5 = 10 lines since the user name went out leave it unanswered.
    const Case cases[] = {
        {"user and password trimmed", " bob ", " pw ", {"login: ", "Password: ", "R1# "}, {"bob", "pw", ""},
         LoginStep::LoggedIn},
        {"password only: no login", std::nullopt, "pw", {"login: ", "Password: "}, {"", ""}, LoginStep::WaitingPrompt},
        {"user and empty password", "bob", "", {"login: ", "R1# "}, {"bob", ""}, LoginStep::LoggedIn},
        {"password asked first", "bob", "pw", {"Password: ", "R1# "}, {"pw", ""}, LoginStep::LoggedIn},
        // The password goes out once: a refused login is left to the user.
        {"refused login", "bob", "pw", {"login: ", "Password: ", "Login incorrect\nlogin: ", "Password: "},
         {"bob", "pw", "", ""}, LoginStep::PasswordSent},
        {"Last login and a $ prompt", "bob", "pw",
         {"login: ", "Password: ", "\r\nLast login: Sat Dec 19 19:38:53 UTC 2026 from 127.0.0.1 on pts/3\r\n",
          "Linux h 6.1.0\r\n\r\nbob@h:~$ ", "\r\nPassword: ", "login: "},
         {"bob", "pw", "", "", "", ""}, LoginStep::LoggedIn},
        {"a % prompt", "bob", "pw", {"login: ", "Password: ", "\r\nhost% ", "Password: "}, {"bob", "pw", "", ""},
         LoginStep::LoggedIn},
        {"Last login, login incorrect and a banner in one chunk", "bob", "pw",
         {"Last login: Mon\r\nlogin incorrect\r\nWelcome, no prompt here\r\n", "login: ", "Password: ",
          "Last login: Mon\r\nLogin incorrect\r\nno prompt here", "Password: "},
         {"", "bob", "pw", "", ""}, LoginStep::PasswordSent},
        {"a prompt word inside a line", "bob", "pw", {"Last login: today", "user name: "}, {"", "bob"},
         LoginStep::UsernameSent},
        {"a device prompt before any login ends it", "bob", "pw", {"R1> ", "login: "}, {"", ""},
         LoginStep::WaitingPrompt},
        {"a banner line is no device prompt", "bob", "pw", {"########\r\n", "login: "}, {"", "bob"},
         LoginStep::UsernameSent},
        {"user name asked again", "bob", std::nullopt, {"login: ", "1\n2\n", "login: "}, {"bob", "", "bob"},
         LoginStep::UsernameSent},
        {"ten lines after the last credential end it", "bob", std::nullopt,
         {"login: ", "1\n2\n3\n4\n5\n", "6\n7\n8\n9\n10\n", "login: "}, {"bob", "", "", ""},
         LoginStep::UsernameSent},
    };
    for (const auto& c : cases) {
        auto config = ct::make_default();
        entity::ConfigTermBase base;
        base.port = 23;
        base.username = c.user;
        base.password = c.password;
        entity::set_base(config, base);
        TelnetContext context{Shared<ct::Model>(config), WindowSize{}, Shared(entity::device::make_default())};
        // The login state carries over from chunk to chunk, so it is created once per case and not
        // inside the inner loop.
        TelnetAuthMeta meta;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            auto action = login_step(meta, &context, c.chunks[i]);
            EXPECT_EQ(action ? action->credential : "", c.sent[i]) << c.name << " chunk " << i;
            if (action) credential_sent(meta, action->next);
        }
        EXPECT_EQ(meta.step, c.end) << c.name;
    }
    // After 30 chunks the login gives up for good.
    auto config = ct::make_default();
    entity::ConfigTermBase base;
    base.username = "bob";
    entity::set_base(config, base);
    TelnetContext context{Shared<ct::Model>(config), WindowSize{}, Shared(entity::device::make_default())};
    TelnetAuthMeta meta;
    // No credential has gone out here, so the limit of ten lines does not apply, and it is the
    // count of chunks that ends the login.
    for (int i = 0; i < 30; ++i) login_step(meta, &context, "noise\n");
    // This is chunk 31: a genuine prompt with a user name configured, and still no answer.
    EXPECT_FALSE(login_step(meta, &context, "login: "));
    EXPECT_EQ(meta.step, LoginStep::GaveUp);
    EXPECT_EQ(format_credential_line("bob"), "bob\r");

    // The user typing ends it: nothing is typed for them afterwards.
    TelnetAuthMeta typed;
    // The context is the one whose login gave up above. A fresh meta is enough to start over,
    // since the progress of a login is kept there.
    EXPECT_TRUE(login_step(typed, &context, "login: "));
    credential_sent(typed, LoginStep::UsernameSent);
    // Without this call the next prompt would be answered, as the table's row for a user name
    // asked twice shows.
    end_login(typed);
    EXPECT_FALSE(login_step(typed, &context, "login: "));
}

TEST(TelnetSessionGate, limits_per_host_and_port_and_wakes_a_waiter) {
    auto& gate = TelnetSessionGate::global();
    const std::string key = TelnetSessionGate::key("gate-test-1", 23);
    EXPECT_EQ(key, "gate-test-1:23");
    {
        // Limit 0 is 1.
        auto a = gate.try_acquire("gate-test-1", 23, 0);
        ASSERT_TRUE(a);
        EXPECT_FALSE(gate.try_acquire("gate-test-1", 23, 0));
        // A caller with limit 3 still gets in; one with limit 1 does not.
        auto b = gate.try_acquire("gate-test-1", 23, 3);
        // The limit belongs to the call and the count to the key: one active slot is below 3, but
        // the two now active are not below 1.
        EXPECT_TRUE(b);
        EXPECT_FALSE(gate.try_acquire("gate-test-1", 23, 1));
    }
    // Both permits went out of scope with the block above, which brings the count back to zero.
    EXPECT_EQ(gate.active(key), 0u);
    EXPECT_FALSE(gate.has_waiters("never-seen:1"));

    // Limit 2: a third acquire waits, and a dropped permit lets it through.
    auto p1 = gate.try_acquire("gate-test-2", 23, 2);
    auto p2 = gate.try_acquire("gate-test-2", 23, 2);
    // The coroutine reaches this promise by reference from a runtime thread, so it has to live
    // until the value has been set.
    std::promise<std::string> third;
    boost::asio::co_spawn(
        runtime::io(),
        [&]() -> boost::asio::awaitable<void> {
            auto p = co_await gate.acquire("gate-test-2", 23, 2, std::chrono::seconds(30));
            third.set_value(p.key());
        },
        boost::asio::detached);
    runtime::start();
    // The slot may be freed only once the waiter is queued; otherwise the acquire could succeed
    // without having waited, and nothing would be proved.
    ASSERT_TRUE(eventually([&] { return gate.has_waiters("gate-test-2:23"); }));
    auto fut = third.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    p1.reset();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), "gate-test-2:23");
    EXPECT_TRUE(eventually([&] { return !gate.has_waiters("gate-test-2:23"); }));

    // Nobody lets go: the wait ends with the limit's message.
    ASSERT_TRUE(eventually([&] { return gate.active("gate-test-2:23") == 1; }));
    // When the third permit ended with its coroutine, p2 alone was left. This one fills the limit
    // of 2 again, so the acquire below has to run out of time.
    auto p3 = gate.try_acquire("gate-test-2", 23, 2);
    ASSERT_TRUE(p3);
    auto failure = error_text([&] {
        run_async([&]() -> boost::asio::awaitable<void> {
            co_await gate.acquire("gate-test-2", 23, 2, std::chrono::milliseconds(1500));
        }());
    });
    // The message gives whole seconds, cut and not rounded: 1500 ms reads as 1s.
    EXPECT_EQ(failure, "telnet gate-test-2:23 reached the concurrent connection limit 2 (max_sessions), no slot acquired after waiting 1s");
}

TEST(TelnetSessionGate, every_freed_slot_reaches_a_waiter) {
    // Many waiters, slots freed in bursts: all of them get through.
    auto& gate = TelnetSessionGate::global();
    std::vector<std::optional<TelnetPermit>> held;
    for (int i = 0; i < 3; ++i) held.push_back(gate.try_acquire("gate-test-3", 1, 3));
    // Atomic because the coroutines count on the runtime's threads while the test thread reads.
    std::atomic<int> done{0};
    runtime::start();
    for (int i = 0; i < 12; ++i) {
        boost::asio::co_spawn(
            runtime::io(),
            [&]() -> boost::asio::awaitable<void> {
                auto p = co_await gate.acquire("gate-test-3", 1, 3, std::chrono::seconds(20));
                // The permit is destroyed after this line, as the coroutine ends, and that hands
                // the slot on. The count can therefore reach 12 a moment before the last slot is
                // free, which is why the final check polls.
                ++done;
            },
            boost::asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return gate.has_waiters("gate-test-3:1") && gate.active("gate-test-3:1") == 3; }));
    // Three slots come free at once, but twelve coroutines want one. The other nine depend on the
    // permits that earlier waiters give back, so a single lost wake-up could leave some of them
    // stuck.
    held.clear();
    // Ten seconds is shorter than the 20 s limit of each acquire, so a stuck waiter fails here
    // before its own time-out can end the wait.
    EXPECT_TRUE(eventually([&] { return done.load() == 12; }, std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return gate.active("gate-test-3:1") == 0; }));
}

}  // namespace
}  // namespace velmora::test
