// Commands in an interactive terminal, driven where the user meets them:
// "shell_exec" with tty=true opens a real PTY that the chat's panel lists,
// the npm socket.io client plays the terminal view (attach by process id,
// typing, screen reports answered to the server's requests, or silence),
// and "shell_process_write" types into it through the approval gate.
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <regex>

#include "shell_tty_fixture.hpp"

namespace velmora::test {
namespace shell_tty_test {

using nlohmann::json;

// The closing text of a tool result, compared word for word. Its `{}` is filled through
// `fmt::runtime`, since a format string known only at run time does not pass fmt's compile-time
// check. It has no line end of its own, so it must come last in the expected text.
const std::string kHowToGoOn =
    "该命令运行在交互终端里，界面上已自动打开对应标签页：process_id={}。后续用 shell_process_write 传 process_id 与要输入的"
    "原文 chars 继续交互（默认自动回车，不要在 chars 里写 \\n；只传 process_id 是刷新屏幕），用 shell_process_kill 结束它。";
const char* const kNoView = "[终端尚未在界面上打开，看不到屏幕内容；用户打开这个终端后再读]\n";

// Nothing attaches here, so each call runs out its wait for a view. The cases cover a command
// still running and two that end by themselves with different codes; only the ended ones get an
// `exit_code` line, placed between the screen line and the closing hint.
TEST_F(Tty, WithoutAViewTheCallWaitsThenSaysTheScreenIsNotOpenAndTheTerminalLivesOn) {
    auto run = open("r1", ConfirmMode::Silent);
    struct Case {
        std::string command, exit_line;
    } cases[] = {{"cat", ""}, {"exit 0", "exit_code=0\n"}, {"echo bye; exit 3", "exit_code=3\n"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string call_id = fmt::format("call-{}", n++);
        auto f = start_tty(run, c.command, call_id);
        const auto out = outcome_of(f);
        ASSERT_FALSE(out.error) << c.command << ": " << error_of(out);
        const std::string text = model_text(out);
        std::smatch m;
        // The process id, pid and running time differ on each run, so this line is matched by
        // pattern and the matched text goes into the expected string below. Everything after it is
        // compared exactly, so an extra or missing line fails the test.
        const std::regex summary("process_id=([0-9a-f]+) 状态=[a-z=0-9()]+ pid=\\d+ 已运行=\\d+s 交互终端=是 cwd=- 命令=.*\n");
        ASSERT_TRUE(std::regex_search(text, m, summary)) << text;
        const std::string id = m[1];
        EXPECT_EQ(text, m.str(0) + kNoView + c.exit_line + fmt::format(fmt::runtime(kHowToGoOn), id)) << c.command;
        // The client receives the event on its own time, so it is awaited. Exactly one event of
        // type 69 may exist for the call.
        ASSERT_TRUE(eventually([&] { return of_call(69, call_id).size() == 1; }));
        EXPECT_EQ(of_call(69, call_id)[0]["result"], text) << "the card shows what the model reads";
    }
    // The one still running is listed as a terminal, is spared by the run's stop and ends with a kill.
    const std::string id = terminal_row();
    ASSERT_FALSE(id.empty());
    auto entry = registry->get("chat-1", id);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->tty);
    EXPECT_EQ(entry->command, "cat");
    EXPECT_TRUE(hub->get(id));
    shell->on_stop("r1");
    EXPECT_TRUE(entry->running()) << "a terminal outlives the run";
    entry->process.kill();
    // The end is cleaned up in the background, and the registry and the hub are two separate
    // places the terminal must leave. Waiting for both keeps the checks below from running halfway
    // through. `entry` stays usable after the removal, which is how its final state can still be
    // read.
    ASSERT_TRUE(eventually([&] { return !registry->get("chat-1", id) && !hub->get(id); }, std::chrono::seconds(20)));
    EXPECT_EQ(entry->state_text().rfind("killed", 0), 0u) << entry->state_text();
    // The count is exact: an end handled twice would log the line twice.
    EXPECT_EQ(logs.count(fmt::format("[ai] 交互进程结束 chat_id=chat-1 process_id={} 状态={}", id, entry->state_text())), 1u);
    ASSERT_TRUE(eventually([&] { return of_type(75).back()["daemons"].empty(); })) << "the panel drops it";
    EXPECT_TRUE(registry->list("chat-1").empty()) << "the ended ones left too";
}

TEST_F(Tty, ACancelledRunEndsTheWaitForAViewAtOnce) {
    // With ten minutes to wait for a view, only the cancel can end the call in reasonable time.
    tty->set_timing(TtyTiming{std::chrono::minutes(10), std::chrono::seconds(3)});
    auto run = open("r1", ConfirmMode::Silent);
    auto f = start_tty(run, "cat");
    // The listed terminal shows that the command has started, so the cancel falls into the running
    // call and not before it.
    ASSERT_FALSE(terminal_row().empty());
    cancel.cancel();
    const auto out = outcome_of(f);
    // A cancel during this wait is no error: the terminal exists, and the model still gets its id
    // with the line saying that the screen is not open.
    ASSERT_FALSE(out.error) << error_of(out);
    EXPECT_NE(model_text(out).find(kNoView), std::string::npos) << model_text(out);
}

TEST_F(Tty, AReportingViewGivesTheScreenAndWhatTheUserTyped) {
    auto run = open("r1", ConfirmMode::Silent);
    auto f = start_tty(run, "cat");
    const std::string id = terminal_row();
    ASSERT_FALSE(id.empty());
    attach(id);
    // The user types a line and an Escape before the screen is taken.
    client->emit(term_msg(2, "view-1", "ls\r"));
    // Each emit counts as one piece of input, so the summary expects 2 pieces. `ls\r` adds 2
    // characters, its carriage return being counted in neither group, and the Escape adds the 1
    // control character.
    client->emit(term_msg(2, "view-1", "\x1b"));
    // The terminal turns the typed `\r` into a line end and echoes it as `\r\n`. Waiting for that
    // echo makes sure the input has gone through before the view begins to answer screen requests.
    ASSERT_TRUE(client->wait_bytes(3, "view-1", "ls\r\n", std::chrono::seconds(20))) << "cat echoes the line";
    answer_screens("$ cat\nls\nls\n   \n\t\n");
    const auto out = outcome_of(f);
    ASSERT_FALSE(out.error) << error_of(out);
    const std::string text = model_text(out);
    // `regex_match` must cover the whole text, and `[^\n]*` keeps each wildcard on its own line.
    // The reported screen ends in two lines of blanks, which must be gone: the hint follows
    // directly after the last `ls`.
    EXPECT_TRUE(std::regex_match(text, std::regex("process_id=" + id + " 状态=running [^\n]*\n"
                                                  "\\[用户在终端里输入了 2 段内容：2 个字符、1 个控制字符\\]\n"
                                                  "\\[终端当前屏幕\\]\n\\$ cat\nls\nls\n该命令运行在交互终端里[^\n]*")))
        << text;
    // The model is told how much the user typed, never the raw keystrokes.
    EXPECT_EQ(text.find("ls\r"), std::string::npos);
}

TEST_F(Tty, ASilentViewLeavesTheScreenUnknown) {
    auto run = open("r1", ConfirmMode::Silent);
    auto f = start_tty(run, "cat");
    const std::string id = terminal_row();
    ASSERT_FALSE(id.empty());
    attach(id);
    const auto out = outcome_of(f);
    ASSERT_FALSE(out.error) << error_of(out);
    // The line ends on both sides pin the order: this notice stands alone between the summary and
    // the hint. It differs from `kNoView` because a view is attached here and merely gives no
    // answer.
    EXPECT_NE(model_text(out).find("\n[终端已打开，但还没有拿到屏幕快照]\n该命令"), std::string::npos) << model_text(out);
    EXPECT_NE(screen_requests(), "0") << "the screen was asked for";
}

TEST_F(Tty, AViewThatAnswersAtOnceIsHeardEveryTime) {
    // Its answer comes within the millisecond of the request, often enough that
    // a wait for a newer stamp would miss some: none may be missed.
    tty->set_timing(TtyTiming{std::chrono::seconds(2), std::chrono::minutes(10)});
    auto run = open("r1", ConfirmMode::Silent);
    auto f = start_tty(run, "cat");
    const std::string id = terminal_row();
    ASSERT_FALSE(id.empty());
    attach(id);
    // The answer is handed to the client beforehand, so it can reply without waiting for the test.
    // The cursor fits the text: two line ends leave it at column 0 of row 2, counted from 0.
    client->command({{"report", {{"session_id", "view-1"}, {"data", {{"text", "$ cat\nx\n"}, {"cursorRow", 2}, {"cursorCol", 0}}}}}});
    ASSERT_FALSE(outcome_of(f).error);
    for (int i = 0; i < 40; ++i) {
        // The write runs in a thread of its own, so a missed report shows up as a 20 second
        // time-out here instead of holding the test for the ten minutes set above.
        auto w = std::async(std::launch::async, [&, i] {
            return write_call(run, {{"process_id", id}, {"chars", "x"}, {"wait_ms", 0}}, fmt::format("w-{}", i));
        });
        if (w.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // `FAIL` returns from the test, and the destructor of a `std::async` future blocks
            // until its task ends. Without the cancel the test would hang there on the stuck
            // write.
            cancel.cancel();
            FAIL() << "write " << i << " still waits for a report the view already gave";
        }
        const auto out = w.get();
        ASSERT_FALSE(out.error) << error_of(out);
        ASSERT_NE(model_text(out).find("[终端当前屏幕]\n$ cat\nx\n"), std::string::npos) << i << ": " << model_text(out);
    }
}

// A terminal that prints every byte it reads in hexadecimal, one a line, so what was typed shows exactly.
class TtyWrite : public Tty {
protected:
    void SetUp() override {
        Tty::SetUp();
        // A skip or a fatal failure inside `Tty::SetUp` returns only from that function, so it has
        // to be checked here before the rest uses what the base set up.
        if (IsSkipped() || HasFatalFailure()) return;
        run_ctx = open("r1", ConfirmMode::Manual);
        // `stty raw -echo` stops the terminal from translating or echoing input and from turning
        // `\n` into `\r\n` on output, so the letter l shows as exactly ` 6c\n`. `ready` is printed
        // after `stty`, so seeing it means raw mode is on.
        auto f = start_tty(run_ctx, "stty raw -echo; printf 'ready\\n'; while :; do dd bs=1 count=1 2>/dev/null | od -An -tx1; done");
        // The run is in manual mode, so the start itself waits at the gate. The answer can be
        // given only once the question is there, and the terminal is looked up after that.
        ASSERT_TRUE(asked("call-1")) << "the terminal's command is asked for";
        ASSERT_EQ(answer("call-1", AgentAnswerCode::Allow), "ok");
        id = terminal_row();
        ASSERT_FALSE(id.empty());
        ASSERT_FALSE(outcome_of(f).error);
        record = hub->get(id);
        ASSERT_TRUE(record);
        ASSERT_TRUE(eventually([&] { return record->scrollback().find("ready") != std::string::npos; }));
    }
    // What the terminal printed after `mark` bytes of its scrollback.
    std::string typed_since(std::size_t mark) { return record->scrollback().substr(mark); }

    std::shared_ptr<AiRunContext> run_ctx;
    std::string id;
    // Held for the whole test, so the scrollback can be read without a view and the record
    // outlives its removal from the hub.
    std::shared_ptr<ShellSessionRecord> record;
};

TEST_F(TtyWrite, InputIsAskedForAsItsDescriptionThenTypedAsTerminalBytes) {
    // `asked` is the text the gate shows, `bytes` the dump of what reaches the terminal. Line ends
    // become a single 0d: `a\r\nb` without enter gives 61 0d 62, and `a\nb` with the default enter
    // gets one more 0d. A ctrl letter is trimmed, may be upper case and wins over chars: ` c`
    // gives 03, and `D` gives 04 with `ignored` left out.
    struct Case {
        json args;
        std::string asked, bytes;
    } cases[] = {
        {{{"chars", "ls"}}, "ls", " 6c\n 73\n 0d\n"},
        {{{"chars", "ls"}, {"enter", false}}, "ls", " 6c\n 73\n"},
        {{{"chars", "a\nb"}}, "a\nb", " 61\n 0d\n 62\n 0d\n"},
        {{{"chars", "a\r\nb"}, {"enter", false}}, "a\r\nb", " 61\n 0d\n 62\n"},
        {{{"enter", true}}, "Enter", " 0d\n"},
        {{{"ctrl", " c"}}, "Ctrl+C", " 03\n"},
        {{{"ctrl", "D"}, {"chars", "ignored"}}, "Ctrl+D", " 04\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string call_id = fmt::format("w-{}", n++);
        // The scrollback only grows, so each case looks at what comes after its own mark. The wait
        // for the full bytes at the end of a case keeps its late output out of the next one.
        const std::size_t mark = record->scrollback().size();
        json args = c.args;
        args["process_id"] = id;
        args["wait_ms"] = 0;
        auto f = std::async(std::launch::async, [&, args, call_id] { return write_call(run_ctx, args, call_id); });
        ASSERT_TRUE(asked(call_id)) << c.asked;
        ASSERT_TRUE(eventually([&] { return !events(call_id).empty(); })) << c.asked;
        const auto question = events(call_id);
        // Dumping the expected text as JSON gives it the same escapes as in the dumped event. The
        // quotes belong to the match, so `ls` inside a longer string would not count.
        EXPECT_NE(question[0]["event"].dump().find(json(c.asked).dump()), std::string::npos)
            << "the gate sees what would be typed: " << question[0]["event"].dump();
        EXPECT_EQ(typed_since(mark), "") << "nothing typed before the answer";
        EXPECT_EQ(answer(call_id, AgentAnswerCode::Allow), "ok");
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto out = f.get();
        ASSERT_FALSE(out.error) << error_of(out);
        EXPECT_TRUE(eventually([&] { return typed_since(mark) == c.bytes; })) << c.asked << ": " << typed_since(mark);
        const std::string text = model_text(out);
        EXPECT_EQ(text.rfind("process_id=" + id + " 状态=running", 0), 0u) << text;
        EXPECT_EQ(text.find("用户在终端里输入了"), std::string::npos) << "the assistant's own input is not the user's";
        EXPECT_NE(text.find(kNoView), std::string::npos) << text;
    }

    // A refresh asks nothing and types nothing.
    const std::size_t mark = record->scrollback().size();
    // Called on this thread without an answer prepared: if a refresh went through the gate, the
    // call would block here.
    const auto refreshed = write_call(run_ctx, {{"process_id", id}, {"wait_ms", 0}}, "w-refresh");
    ASSERT_FALSE(refreshed.error) << error_of(refreshed);
    EXPECT_TRUE(events("w-refresh").empty());
    EXPECT_EQ(typed_since(mark), "");
}

TEST_F(TtyWrite, BadCallsTypeNothingAndAskNothing) {
    auto pipe = spawn("sleep 60");
    auto other = spawn("sleep 60", "chat-2");
    auto orphan_run = orphan("r-gone");
    // `error` needs to be only a part of the message. An empty ctrl counts as given, so it is
    // refused although chars is present, and the message quotes the value untrimmed, as in ` ж `.
    // A process of another chat gets the same message as an unknown one.
    struct Case {
        std::string name;
        std::shared_ptr<AiRunContext> run;
        json args;
        std::string call_id, error;
    } cases[] = {
        {"ctrl digit", run_ctx, {{"process_id", id}, {"ctrl", "1"}}, "b-1", "ctrl must be a single letter a-z, got `1`"},
        {"ctrl two", run_ctx, {{"process_id", id}, {"ctrl", "cc"}}, "b-2", "ctrl must be a single letter a-z, got `cc`"},
        {"ctrl empty", run_ctx, {{"process_id", id}, {"ctrl", ""}, {"chars", "x"}}, "b-3",
         "ctrl must be a single letter a-z, got ``"},
        {"ctrl cyrillic", run_ctx, {{"process_id", id}, {"ctrl", " ж "}}, "b-4", "ctrl must be a single letter a-z, got ` ж `"},
        {"pipe process", run_ctx, {{"process_id", pipe.process_id}, {"chars", "x"}}, "b-5",
         fmt::format("process_id={} was not started with tty=true; only interactive terminals accept input", pipe.process_id)},
        {"unknown", run_ctx, {{"process_id", "nope"}, {"chars", "x"}}, "b-6",
         "process_id=nope is not among this chat's local command processes"},
        {"other chat", run_ctx, {{"process_id", other.process_id}, {"chars", "x"}}, "b-7",
         fmt::format("process_id={} is not among this chat's local command processes", other.process_id)},
        {"no call id", run_ctx, {{"process_id", id}, {"chars", "x"}}, "", "internal_call_id of the tool call is missing"},
        {"no session", orphan_run, {{"process_id", id}, {"chars", "x"}}, "b-9", "unknown req_id: r-gone"},
        {"no process id", run_ctx, {{"chars", "x"}}, "b-10", "failed to parse tool arguments: "},
    };
    const std::size_t mark = record->scrollback().size();
    for (const auto& c : cases) {
        const auto out = write_call(c.run, c.args, c.call_id);
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_NE(error_of(out).find(c.error), std::string::npos) << c.name << ": " << error_of(out);
        if (!c.call_id.empty()) EXPECT_TRUE(events(c.call_id).empty()) << c.name << " asked";
    }
    // A refusal of the gate types nothing either.
    auto f = std::async(std::launch::async, [&] { return write_call(run_ctx, {{"process_id", id}, {"chars", "no"}}, "b-deny"); });
    ASSERT_TRUE(asked("b-deny"));
    EXPECT_EQ(answer("b-deny", AgentAnswerCode::Reject), "ok");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get().error);
    // Input that must not arrive cannot be waited for, so stray bytes get some time to show up
    // before the scrollback is compared with the mark taken before the first bad call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(typed_since(mark), "") << "no bad call typed anything";

    // An ended terminal takes nothing and shows its last screen with its end.
    auto entry = registry->get("chat-1", id);
    ASSERT_TRUE(entry);
    // No view is attached in this test, so the last screen is put in by hand. Its trailing blanks
    // and line end test the trimming: the result must show just `last screen`.
    record->put_snapshot("last screen  \n", 0, 0, time_util::now_millis());
    entry->process.kill();
    ASSERT_TRUE(eventually([&] { return !registry->get("chat-1", id); }, std::chrono::seconds(20)));
    EXPECT_FALSE(record->is_running());
    // Filed again, as between the end and its watcher's clean-up.
    registry->insert(*entry);
    hub->insert(id, record);
    const auto ended_out = write_call(run_ctx, {{"process_id", id}, {"chars", "x"}}, "b-ended");
    ASSERT_FALSE(ended_out.error) << error_of(ended_out);
    // The code of a killed process is left open by `\w+`. The text must stop after that line,
    // without the hint on how to go on, since there is nothing left to type into.
    EXPECT_TRUE(std::regex_search(model_text(ended_out), std::regex("\\[终端当前屏幕\\]\nlast screen\nexit_code=\\w+\n$")))
        << model_text(ended_out);
    EXPECT_TRUE(events("b-ended").empty()) << "nothing asked";
    hub->remove(id);
}

}  // namespace
}  // namespace velmora::test
