// The process tools and the registry behind them, over real /bin/sh children
// of the chat: the list, the log with its tail, offsets and waiting, the kill
// of a whole process group, the entry texts and the background rows.
#include <fstream>
#include <regex>

#include "local_shell_fixture.hpp"

namespace velmora::test {
namespace shell_process_tools_test {

using nlohmann::json;

// Gone or a zombie nobody has reaped yet: either way it runs no more.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class ProcessTools : public LocalShell {
protected:
    struct Call {
        kiln_agent::ToolOutcome out;
        std::string text;
    };
    Call invoke(const kiln_agent::DynamicTool& tool, const std::shared_ptr<AiRunContext>& run, json args) {
        kiln_agent::ToolContext ctx;
        if (run) ctx.insert(RunContextRef(run));
        auto out = run_async(tool.execute(args.is_string() ? args.get<std::string>() : args.dump(), ctx));
        std::string text = model_text(out);
        return {std::move(out), std::move(text)};
    }
    Call log_of(const std::shared_ptr<AiRunContext>& run, json args) { return invoke(log_tool->as_kiln_tool(done), run, args); }
    // What an entry looks like from outside, to see a failed call changed nothing.
    std::string state(const ShellProcessEntry& e) { return e.state_text() + "|" + e.output() + "|" + (e.process.kill_requested() ? "k" : "-"); }
};

TEST_F(ProcessTools, TheListShowsOnlyThisChatsProcessesByStartTime) {
    auto run = open("r1", ConfirmMode::Silent);
    auto tool = list->as_kiln_tool(done);
    EXPECT_EQ(invoke(tool, run, json::object()).text, "this chat has no local command processes");
    auto done_one = spawn("echo 你好; exit 4");
    ASSERT_TRUE(ended(done_one));
    auto sleeper = spawn("sleep 30\necho never");
    sleeper.cwd = "/tmp";
    registry->insert(sleeper);
    auto other = spawn("sleep 30", "chat-2");
    const std::string text = invoke(tool, run, json::object()).text;
    const std::regex line1("process_id=" + done_one.process_id +
                           " 状态=exited=4 pid=\\d+ 已运行=\\d+s 静默=\\d+s 输出字数=3 常驻=否 交互终端=否 cwd=- 命令=echo 你好; exit 4");
    const std::regex line2("process_id=" + sleeper.process_id +
                           " 状态=running pid=\\d+ 已运行=\\d+s 静默=\\d+s 输出字数=0 常驻=否 交互终端=否 cwd=/tmp 命令=sleep 30 echo never");
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, nl), line1)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(nl + 1), line2)) << text;
    EXPECT_EQ(text.find(other.process_id), std::string::npos) << "never another chat's";
}

TEST_F(ProcessTools, TheLogReadsTheTailOffsetsAndLongLines) {
    auto run = open("r1", ConfirmMode::Silent);
    auto lines = spawn("i=1; while [ $i -le 300 ]; do echo line $i; i=$((i+1)); done; printf '%09000d' 0 | tr 0 z");
    ASSERT_TRUE(ended(lines));
    const std::string all = lines.output();
    const std::string summary_re = "process_id=\\S+ 状态=exited=0 .*";
    auto body_of = [&](const std::string& text) {
        const auto nl = text.find('\n');
        EXPECT_TRUE(std::regex_match(text.substr(0, nl), std::regex(summary_re))) << text.substr(0, 200);
        return text.substr(nl + 1);
    };
    const std::string last = std::string(8000, 'z');
    struct Case {
        const char* what;
        json args;
        std::string body;
    };
    std::string last200;
    for (int i = 102; i <= 300; ++i) last200 += "line " + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"default tail: 200 lines, the long last one cut to its last 8000 characters", {}, ""},
        {"tail_lines 0 is the last line", {{"tail_lines", 0}}, last},
        {"tail_lines 2", {{"tail_lines", 2}}, ""},
        {"since_seq at the end", {{"since_seq", all.size()}}, "(no matching output)"},
        {"since_seq past the end", {{"since_seq", all.size() + 5}}, "(no matching output)"},
    };
    for (auto c : cases) {
        c.args["process_id"] = lines.process_id;
        const auto got = log_of(run, c.args);
        ASSERT_FALSE(got.out.error) << c.what << ": " << got.text;
        const std::string body = body_of(got.text);
        if (!c.body.empty()) EXPECT_EQ(body, c.body) << c.what;
        else EXPECT_LE(char_count(body), 8000u) << c.what;
    }
    // 201 lines (200 of "line" and the long one) would be longer than 8000 characters: the cut keeps the end.
    EXPECT_EQ(body_of(log_of(run, {{"process_id", lines.process_id}}).text), last);
    EXPECT_EQ(body_of(log_of(run, {{"process_id", lines.process_id}, {"tail_lines", 2}}).text), last);
    // Without the long line: the last 200 of 300.
    auto short_lines = spawn("i=1; while [ $i -le 300 ]; do echo line $i; i=$((i+1)); done");
    ASSERT_TRUE(ended(short_lines));
    const std::string tail = body_of(log_of(run, {{"process_id", short_lines.process_id}}).text);
    EXPECT_EQ(tail + "\n", last200.substr(0) .insert(0, "line 101\n")) << tail.substr(0, 40);
    EXPECT_EQ(log_of(run, {{"process_id", short_lines.process_id}, {"since_seq", 0}}).text,
              log_of(run, {{"process_id", short_lines.process_id}}).text);
    EXPECT_EQ(body_of(log_of(run, {{"process_id", short_lines.process_id}, {"since_seq", short_lines.output().size() - 9}}).text),
              "line 300");
}

TEST_F(ProcessTools, ACutOutputSaysWhatWasDropped) {
    auto run = open("r1", ConfirmMode::Silent);
    auto e = spawn("true");
    ASSERT_TRUE(ended(e));
    auto small = std::make_shared<OutputBuffer>(10);
    small->append("0123456789ab\ncd");
    e.output_buf = small;
    registry->insert(e);
    const std::string from_start = log_of(run, {{"process_id", e.process_id}, {"since_seq", 1}}).text;
    EXPECT_EQ(from_start.substr(from_start.find('\n') + 1), "[… 5 earlier bytes dropped]\n56789ab\ncd");
    const std::string plain = log_of(run, {{"process_id", e.process_id}}).text;
    EXPECT_EQ(plain.substr(plain.find('\n') + 1), "[… 5 earlier bytes dropped]\n56789ab\ncd");
    EXPECT_EQ(shell->finish_result(e, "exit_code=0 elapsed=0s", false), "[… 5 earlier bytes dropped]\n56789ab\ncd\nexit_code=0 elapsed=0s");
    // An offset inside the window reads from there, with no note.
    const std::string from_window = log_of(run, {{"process_id", e.process_id}, {"since_seq", 13}}).text;
    EXPECT_EQ(from_window.substr(from_window.find('\n') + 1), "cd");
}

TEST_F(ProcessTools, BadCallsFailWithTheirTextsAndTouchNothing) {
    auto run = open("r1", ConfirmMode::Silent);
    auto mine = spawn("printf '中'; sleep 30");
    auto theirs = spawn("sleep 30", "chat-2");
    ASSERT_TRUE(eventually([&] { return mine.output() == "中"; }));
    const std::string before = state(mine) + state(theirs);
    auto supervisor_log = log_tool->as_gated_tool();
    auto stranger = orphan("nobody");
    const auto kill_tool = kill->as_kiln_tool(done);
    const auto log = log_tool->as_kiln_tool(done);
    struct Case {
        const char* what;
        const kiln_agent::DynamicTool* tool;
        std::shared_ptr<AiRunContext> run;
        json args;
        std::string error;  // what the model reads
    };
    const std::string not_mine = "the tool failed: process_id=" + theirs.process_id +
                                 " is not among this chat's local command processes";
    const std::vector<Case> cases = {
        {"negative tail", &log, run, {{"process_id", mine.process_id}, {"tail_lines", -1}}, "failed to parse tool arguments: "},
        {"numeric id", &kill_tool, run, {{"process_id", 7}, {"reason", "x"}}, "failed to parse tool arguments: "},
        {"kill without reason", &kill_tool, run, {{"process_id", mine.process_id}}, "failed to parse tool arguments: missing field `reason`"},
        {"no run context", &log, nullptr, {{"process_id", mine.process_id}}, "the tool failed: required tool context value of type"},
        {"no session", &kill_tool, stranger, {{"process_id", mine.process_id}, {"reason", "x"}}, "the tool failed: unknown req_id: nobody"},
        {"other chat's log", &log, run, {{"process_id", theirs.process_id}}, not_mine},
        {"other chat's kill", &kill_tool, run, {{"process_id", theirs.process_id}, {"reason", "x"}}, not_mine},
        {"unknown id", &log, run, {{"process_id", "nope"}}, "the tool failed: process_id=nope is not among this chat's local command processes"},
        {"wait without call id", &log, run, {{"process_id", mine.process_id}, {"wait_seconds", 3}},
         "the tool failed: internal_call_id of the tool call is missing"},
        {"supervisor waits", &supervisor_log, run, {{"process_id", mine.process_id}, {"wait_seconds", 3}, {"__internal_call_id", "c"}},
         "the tool failed: wait_seconds is not available to the supervisor: decide from the current output instead of waiting for the process"},
        {"offset inside a character", &log, run, {{"process_id", mine.process_id}, {"since_seq", 1}},
         "the tool failed: since_seq=1 is not a valid offset"},
    };
    for (const auto& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        const auto got = invoke(*c.tool, c.run, c.args);
        ASSERT_TRUE(got.out.error) << c.what << ": " << got.text;
        EXPECT_EQ(got.text.rfind(c.error, 0), 0u) << c.what << ": " << got.text;
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << c.what << " must not wait";
    }
    EXPECT_EQ(state(mine) + state(theirs), before);
    EXPECT_TRUE(mine.running());
}

TEST_F(ProcessTools, AWaitEndsWithTheProcessAndPushesItsLastOutput) {
    auto run = open("r1", ConfirmMode::Silent);
    sessions->set_tool_id("r1", "log-1", "shell_process_log");
    auto e = spawn("echo early; sleep 1.5; echo late; exit 3");
    ASSERT_TRUE(eventually([&] { return e.output() == "early\n"; }));
    const auto began = std::chrono::steady_clock::now();
    const auto got = log_of(run, {{"process_id", e.process_id}, {"wait_seconds", 3600}, {"__internal_call_id", "log-1"}});
    ASSERT_FALSE(got.out.error) << got.text;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "an exit ends the wait";
    EXPECT_TRUE(std::regex_match(got.text, std::regex("process_id=\\S+ 状态=exited=3 .*\nearly\nlate"))) << got.text;
    ASSERT_TRUE(eventually([&] { return deltas("log-1") == "late\n"; })) << deltas("log-1");
    EXPECT_EQ(of_call(70, "log-1")[0]["toolId"], "shell_process_log");
    // A wait of 0 waits about a second on a process that goes on; it is still running after.
    auto sleeper = spawn("sleep 30");
    const auto short_wait = log_of(run, {{"process_id", sleeper.process_id}, {"wait_seconds", 0}, {"__internal_call_id", "log-2"}});
    EXPECT_NE(short_wait.text.find("状态=running"), std::string::npos);
    EXPECT_TRUE(short_wait.text.ends_with("(no matching output)")) << short_wait.text;
    // A run cancel ends a long wait at once.
    auto f = std::async(std::launch::async, [&] {
        return log_of(run, {{"process_id", sleeper.process_id}, {"wait_seconds", 600}, {"__internal_call_id", "log-3"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run->cancel.cancel();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(f.get().out.error);
    // A push that cannot reach the chat (its request gone, its run naming none) is logged; the result is the same.
    auto late = spawn("sleep 0.5; echo gone");
    cancel = CancellationToken{};
    auto ghost = open("r9", ConfirmMode::Silent);
    ghost->chat_id.reset();
    LogCapture log;
    std::thread drop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sessions->remove("r9");
    });
    const auto lost = log_of(ghost, {{"process_id", late.process_id}, {"wait_seconds", 20}, {"__internal_call_id", "log-4"}});
    drop.join();
    EXPECT_FALSE(lost.out.error) << lost.text;
    EXPECT_TRUE(lost.text.ends_with("\ngone")) << lost.text;
    EXPECT_EQ(log.count("[ai] 推送等待回显失败 call_id=log-4 error=unknown req_id: r9"), 1u);
}

TEST_F(ProcessTools, AKillEndsTheWholeGroupStopsItsWakeSourceAndAnswersOnceMore) {
    auto run = open("r1", ConfirmMode::Silent);
    auto e = spawn("trap '' TERM; sleep 300 & echo $!; wait");
    ASSERT_TRUE(eventually([&] { return e.output().ends_with("\n"); }));
    const pid_t child = std::stoi(e.output());
    wake->register_source(WakeSource::make(WakeSourceKind::Shell, e.process_id, "sleep", std::nullopt,
                                           sessions->get("r1")->context));
    LogCapture log("%l %v");
    const auto tool = kill->as_kiln_tool(done);
    const auto got = invoke(tool, run, {{"process_id", e.process_id}, {"reason", "端口要放掉"}});
    EXPECT_EQ(got.text, "已终止 process_id=" + e.process_id + "（原因：端口要放掉）");
    EXPECT_EQ(log.count("warning [ai] 终止本地进程 chat_id=chat-1 process_id=" + e.process_id + " reason=端口要放掉"), 1u);
    EXPECT_FALSE(wake->get("chat-1", e.process_id)) << "the wake source goes with it";
    EXPECT_TRUE(ended(e));
    EXPECT_TRUE(eventually([&] { return gone(child); }, std::chrono::seconds(5))) << "its child too";
    EXPECT_EQ(invoke(tool, run, {{"process_id", e.process_id}, {"reason", "again"}}).text,
              "process_id=" + e.process_id + " has already exited, state=killed");
    // One that ended on its own and was then asked to stop shows its code.
    auto quick = spawn("exit 0");
    ASSERT_TRUE(ended(quick));
    quick.process.kill();
    EXPECT_EQ(invoke(tool, run, {{"process_id", quick.process_id}, {"reason", "x"}}).text,
              "process_id=" + quick.process_id + " has already exited, state=killed(exit=0)");
}

TEST_F(ProcessTools, EntryStatesRunStopsChatDeletionAndTheExit) {
    auto signalled = spawn("kill -9 $$");
    auto code = spawn("exit 7");
    ASSERT_TRUE(ended(signalled));
    ASSERT_TRUE(ended(code));
    EXPECT_EQ(signalled.state_text(), "signal");
    EXPECT_EQ(code.state_text(), "exited=7");
    auto transient = spawn("sleep 60", "chat-1", "call-t");
    auto resident = spawn("sleep 60", "chat-1", "call-r", true);
    EXPECT_EQ(transient.state_text(), "running");
    EXPECT_EQ(registry->event_status_by_call_id("chat-1", "call-t"), 1);
    EXPECT_FALSE(registry->event_status_by_call_id("chat-1", "call-x")) << "its processes ended";
    registry->release_transient("chat-1");
    EXPECT_TRUE(ended(transient));
    EXPECT_FALSE(registry->get("chat-1", transient.process_id));
    EXPECT_FALSE(registry->get("chat-1", code.process_id)) << "ended transient entries go too";
    EXPECT_TRUE(resident.running());
    EXPECT_TRUE(registry->get("chat-1", resident.process_id));
    registry->release("chat-1");
    EXPECT_TRUE(ended(resident)) << "deleting the chat ends its resident processes";
    EXPECT_TRUE(registry->list("chat-1").empty());

    // The exit kills what still runs, even a process that ignores termination.
    auto stubborn = spawn("trap '' TERM; sleep 60", "chat-2");
    LogCapture log;
    run_async(registry->on_exit());
    EXPECT_EQ(log.count("[ai] 退出前关闭 1 个后台进程."), 1u);
    EXPECT_TRUE(ended(stubborn));
    EXPECT_TRUE(registry->list("chat-2").empty());
    LogCapture quiet;
    run_async(registry->on_exit());
    for (const auto& line : quiet.lines()) EXPECT_EQ(line.find("[ai] 退出前关闭"), std::string::npos) << "nothing running, nothing said";
}

TEST_F(ProcessTools, TheBackgroundPanelListsRunningResidentsAndLoopsByStartTime) {
    open("r1", ConfirmMode::Silent);
    auto resident = spawn("printf '%s' \"$(head -c 30000 /dev/zero | tr '\\0' x)\" | sed 's/x/中/g'; sleep 60", "chat-1", "c", true);
    ASSERT_TRUE(eventually([&] { return char_count(resident.output()) == 30000; }, std::chrono::seconds(10)));
    auto transient = spawn("sleep 60");
    auto gone = spawn("true", "chat-1", "c", true);
    ASSERT_TRUE(ended(gone));
    auto loop = WakeSource::make(WakeSourceKind::Loop, "loop-1", "check disk", std::nullopt, sessions->get("r1")->context);
    loop.started_at = resident.started_ms - 1;
    wake->register_source(loop);
    const auto rows = daemon->rows("chat-1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].process_id, "loop-1") << "the older loop first";
    EXPECT_EQ(rows[1].process_id, resident.process_id);
    EXPECT_EQ(char_count(rows[1].output), 8000u) << "characters, not bytes";
    EXPECT_EQ(rows[1].output.size(), 24000u);
    EXPECT_EQ(rows[1].shell_id, "linux.sh");
    EXPECT_TRUE(rows[1].pid);
    daemon->push_daemon_list("chat-1");
    daemon->push_daemon_list("chat-9");
    ASSERT_TRUE(eventually([&] { return !of_type(75).empty(); }));
    const auto pushed = of_type(75)[0];
    EXPECT_EQ(pushed["chatId"], "chat-1");
    EXPECT_EQ(pushed["daemons"].size(), 2u);
    EXPECT_EQ(pushed["daemons"][1]["cwd"], nullptr);
    EXPECT_TRUE(daemon->rows("chat-9").empty());
    (void)transient;
}

TEST_F(ProcessTools, ABackgroundProcessReachesThePanelOnlyWhileItsFlagIsOn) {
    auto run = open("r1", ConfirmMode::Silent);
    auto [live, buffer] = chunks->build_shell_chunk_callback(run, "call-m", "shell_exec");
    auto on = std::make_shared<std::atomic<bool>>(false);
    auto mirrored = daemon->wrap_chunk_callback(live, buffer, "chat-1", "proc-1", on);
    run_async([&]() -> boost::asio::awaitable<void> {
        co_await mirrored("before\n");
        on->store(true);
        co_await mirrored("after\n");
        co_await mirrored("");
    }());
    ASSERT_TRUE(eventually([&] { return of_call(70, "call-m").size() == 3; }));
    ASSERT_TRUE(eventually([&] { return !of_type(83).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto panel = of_type(83);
    ASSERT_EQ(panel.size(), 1u) << "once, and only after the flag";
    EXPECT_EQ(panel[0]["delta"], "after\n");
    EXPECT_EQ(panel[0]["processId"], "proc-1");
    EXPECT_EQ(panel[0]["chatId"], "chat-1");
}

}  // namespace
}  // namespace velmora::test
