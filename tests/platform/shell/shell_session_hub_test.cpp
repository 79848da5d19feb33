#include <gtest/gtest.h>

#include "platform/module/shell/shell_session_hub.hpp"
#include "platform/shell/shell_test_support.hpp"

namespace velmora::test {
namespace shell_session_hub_test {

using Ev = RespEventShell;

std::shared_ptr<ShellSessionRecord> bare_record() {
    return std::make_shared<ShellSessionRecord>("cmd", std::make_shared<ClientShellPty>(), bash_context());
}

TEST(ShellSessionHub, record_keeps_bounded_scrollback_and_input_log) {
    auto rec = bare_record();
    std::string big(300 * 1024, 'a');
    big.replace(big.size() - 3, 3, "end");
    rec->push_scrollback(big);
    EXPECT_EQ(rec->scrollback().size(), ShellSessionRecord::kScrollbackLimit);
    EXPECT_EQ(rec->scrollback().substr(rec->scrollback().size() - 3), "end");

    for (int i = 0; i < 201; ++i) rec->record_input(0, "cmd" + std::to_string(i));
    auto all = rec->inputs_since(0);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().input_text, "cmd1");
    EXPECT_EQ(all.back().input_text, "cmd200");
    EXPECT_TRUE(rec->inputs_since(all.back().at_ms).empty());

    rec->record_input(1, "\x1b[12;40R");  // a cursor report is not typing
    rec->record_input(1, "\x1b[A");
    EXPECT_EQ(rec->inputs_since(0).back().input_text, "\x1b[A");
    EXPECT_EQ(rec->inputs_since(0).back().source, 1);
}

TEST(ShellSessionHub, terminal_replies_and_typing_helpers) {
    const std::pair<std::string, bool> cases[] = {
        {"\x1b[?1;2c", true}, {"\x1b]11;rgb:0000/0000/0000\x07", true}, {"\x1b[I", true}, {"\x1b[O", true},
        {"\x1bP1$r0m\x1b\\", true}, {"\x1b[R", true}, {"\x1b[>0;276;0c", true}, {"\x1b[?2004;2$y", true},
        {"\x1b[12x", false}, {"\x1b", false}, {"\x1b[", false}, {"", false}, {"\x1b[A", false}, {"ls", false},
    };
    for (const auto& [bytes, reply] : cases) EXPECT_EQ(is_terminal_reply(bytes), reply) << bytes.substr(1);
    EXPECT_EQ(prepare_text_for_terminal("ls\r\npwd\n"), "ls\rpwd\r");
    EXPECT_EQ(ctrl_key('c'), std::optional<char>(3));
    EXPECT_EQ(ctrl_key('Z'), std::optional<char>(26));
    EXPECT_EQ(ctrl_key('['), std::nullopt);
    EXPECT_EQ(enter_key(), 13);
}

TEST(ShellSessionHub, events_set_the_exit_once_and_reach_only_the_current_viewer) {
    auto rec = bare_record();
    EventLog first, second;
    auto first_token = run_async(rec->attach(first.sink()));
    auto second_token = run_async(rec->attach(second.sink()));
    run_async(rec->on_event(Ev{Ev::Output{"hi"}}));
    EXPECT_EQ(first.codes(), std::vector<int>{0});
    EXPECT_EQ(second.output(), "hi");
    rec->detach(first_token);  // a stale view's detach leaves the current one
    EXPECT_TRUE(rec->is_attached());
    rec->detach(second_token);
    run_async(rec->on_event(Ev{Ev::Output{" there"}}));  // kept while detached
    EXPECT_EQ(rec->scrollback(), "hi there");
    EXPECT_EQ(second.output(), "hi");
    EXPECT_FALSE(run_async(rec->request_snapshot()));

    EXPECT_TRUE(rec->is_running());
    run_async(rec->on_event(Ev{Ev::Exit{0}}));
    run_async(rec->on_event(Ev{Ev::Closed{}}));
    EXPECT_EQ(rec->exit(), std::optional<ShellExit>(0));
    EXPECT_EQ(run_async(rec->wait_exit()), ShellExit(0));

    // Reports are counted, not timed: one stamped as old as the last still answers.
    EXPECT_EQ(rec->snapshot_count(), 0u);
    rec->put_snapshot("screen", 1, 2, 100);
    EXPECT_EQ(run_async(rec->wait_snapshot_past(0)).screen_text, "screen");
    rec->put_snapshot("again", 1, 2, 100);
    EXPECT_EQ(rec->snapshot_count(), 2u);
    EXPECT_EQ(run_async(rec->wait_snapshot_past(1)).screen_text, "again");
}

TEST(ShellSessionHub, a_hub_session_runs_detached_and_replays_to_a_late_viewer) {
    ShellSessionHub hub;
    auto ctx = bash_context();
    auto client = std::make_shared<ClientShellPty>();
    auto rec = std::make_shared<ShellSessionRecord>("echo early", client, ctx);
    hub.insert("s1", rec);
    run_async(client->open(ctx, rec->sink()));
    rec->record_input(1, "echo early\r");
    run_async(client->write("echo early\r"));
    ASSERT_TRUE(eventually([&] { return rec->scrollback().find("early\r\n") != std::string::npos; }));

    EventLog viewer;
    run_async(rec->attach(viewer.sink()));
    ASSERT_GE(viewer.codes().size(), 2u);
    EXPECT_EQ(viewer.codes()[0], 0);
    EXPECT_NE(viewer.output().find("early\r\n"), std::string::npos);
    EXPECT_TRUE(run_async(rec->request_snapshot()));
    auto codes = viewer.codes();  // a late prompt may come first
    EXPECT_NE(std::find(codes.begin(), codes.end(), 5), codes.end());
    run_async(client->write("exit 7\r"));
    EXPECT_EQ(run_async(rec->wait_exit()), ShellExit(7));
    EXPECT_EQ(hub.get("s1"), rec);
    hub.remove("s1");
    hub.remove("s1");
    EXPECT_EQ(hub.get("s1"), nullptr);
    run_async(client->close());
}


TEST(ShellSessionHub, input_typed_while_the_terminal_hides_it_is_logged_hidden) {
    auto ctx = bash_context();
    auto client = std::make_shared<ClientShellPty>();
    auto rec = std::make_shared<ShellSessionRecord>("bash", client, ctx);
    EXPECT_EQ(client->hides_input(), std::nullopt);
    run_async(client->open(ctx, rec->sink()));
    // At the prompt the line editor has echo off in raw mode: typing is logged as typed.
    ASSERT_TRUE(eventually([&] { return rec->scrollback().find("$ ") != std::string::npos; }));
    EXPECT_EQ(client->hides_input(), false);
    rec->record_input(0, "read -s pw; echo \"got=${#pw}\"\r");
    run_async(client->write("read -s pw; echo \"got=${#pw}\"\r"));
    ASSERT_TRUE(eventually([&] { return client->hides_input() == true; }));
    rec->record_input(0, "secret\r");
    run_async(client->write("secret\r"));
    ASSERT_TRUE(eventually([&] { return rec->scrollback().find("got=6") != std::string::npos; })) << rec->scrollback();
    ASSERT_TRUE(eventually([&] { return client->hides_input() == false; }));
    rec->record_input(0, "ls");
    auto inputs = rec->inputs_since(0);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].input_text, "read -s pw; echo \"got=${#pw}\"\r");
    EXPECT_EQ(inputs[1].input_text, "[hidden input]");
    EXPECT_EQ(inputs[2].input_text, "ls");
    EXPECT_EQ(rec->scrollback().find("secret"), std::string::npos);
    run_async(client->close());
    EXPECT_EQ(client->hides_input(), std::nullopt);
}

}  // namespace
}  // namespace velmora::test
