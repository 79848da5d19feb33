// "shell_exec" as the main agent calls it: real /bin/sh children streamed to
// the chat's room (70) and closed by one done event (69), batches that stop at
// the first failure, the refusals that start and ask nothing, and the
// supervision rounds answered by the scripted model peer.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>

#include "local_shell_fixture.hpp"

namespace velmora::test {
namespace shell_exec_test {

using nlohmann::json;

bool matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

TEST_F(LocalShell, OneCommandStreamsItsOutputThenClosesItsCardOnce) {
    auto run = open("r1", ConfirmMode::Silent);
    const auto out = call(run, {{"command", "  printf 'one\\ntwo\\n'  "}});
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    EXPECT_TRUE(matches(text, "one\ntwo\n\nexit_code=0 elapsed=\\d+s")) << text;
    ASSERT_TRUE(eventually([&] { return of_call(69, "call-1").size() == 1; })) << "one done event";
    const auto done_ev = of_call(69, "call-1")[0];
    EXPECT_EQ(done_ev["result"], text) << "the card shows what the model reads";
    EXPECT_EQ(done_ev["status"], 2);
    EXPECT_EQ(deltas("call-1"), "one\ntwo\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(of_call(69, "call-1").size(), 1u) << "the wrapper's later push finds the call done";
    EXPECT_TRUE(registry->list("chat-1").empty()) << "an ended command leaves the registry";

    const auto silent = call(run, {{"command", "true"}}, "call-2");
    EXPECT_TRUE(matches(model_text(silent), "exit_code=0 elapsed=\\d+s")) << model_text(silent);
}

TEST_F(LocalShell, ABatchStopsAtItsFirstFailureAndListsWhatNeverRan) {
    auto run = open("r1", ConfirmMode::Silent);
    const std::string long_label(70, 'x');
    const auto out = call(run, {{"title", "ignored for items"},
                                {"commands",
                                 {{{"command", "\n  echo one\necho more"}},
                                  {{"command", "echo " + long_label + "; exit 1"}, {"title", "  second step  "}},
                                  {{"command", "touch '" + marker.string() + "'\necho never"}}}}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the third command never starts";
    ASSERT_TRUE(eventually([&] { return of_call(69, "call-1").size() == 1; }));
    const std::string result = of_call(69, "call-1")[0]["result"];
    EXPECT_TRUE(matches(result,
                        "===== 1/3 echo one =====\none\nmore\n\nexit_code=0 elapsed=\\d+s\n"
                        "===== 2/3 second step =====\nx{70}\n\nexit_code=1 elapsed=\\d+s\n"
                        "===== 2/3 stopped =====\n"
                        "command 2/3 did not succeed, so the batch stopped here and the remaining 1 command\\(s\\) "
                        "were not executed:\ntouch '.*'"))
        << result;
    EXPECT_EQ(model_text(out), result) << "items render as title, line feed, text";
    EXPECT_EQ(of_call(69, "call-1")[0]["status"], 2);
    // Banners travel live before each step's output.
    EXPECT_TRUE(matches(deltas("call-1"), "\n===== 1/3 echo one =====\none\nmore\n\n===== 2/3 second step =====\nx{70}\n"))
        << deltas("call-1");

    // Labels are cut at 60 characters; a batch whose last command fails has no stop item.
    const auto cut = call(run, {{"commands", {{{"command", "true"}}, {{"command", "echo " + long_label + " && false"}}}}},
                          "call-2");
    const std::string cut_text = model_text(cut);
    EXPECT_NE(cut_text.find("===== 2/2 echo " + std::string(55, 'x') + "...(truncated) ====="), std::string::npos)
        << cut_text;
    EXPECT_EQ(cut_text.find("stopped"), std::string::npos) << cut_text;
}

TEST_F(LocalShell, TheGateSeesTheNormalisedBatchOnceAndItsRefusalRunsNothing) {
    auto run = open("r1", ConfirmMode::Manual);
    auto f = std::async(std::launch::async, [this, run] {
        return call(run, {{"cwd", dir.string()},
                          {"resident", true},
                          {"command", "echo top"},
                          {"commands", {{{"command", "echo a"}}, {{"command", "echo b"}, {"cwd", "/"}}}}});
    });
    const bool was_asked = asked("call-1");
    const auto asks = settled("call-1", 1);
    // Answered in any case, so the call ends.
    EXPECT_EQ(answer("call-1", AgentAnswerCode::Reject), "ok");
    ASSERT_TRUE(was_asked);
    ASSERT_EQ(asks.size(), 1u);
    const json args = asks[0]["event"]["args"];
    EXPECT_EQ(args["commands"],
              json::parse(R"([{"command":"echo a","cwd":")" + dir.string() + R"(","resident":true},)"
                          R"({"command":"echo b","cwd":"/","resident":true}])"))
        << args.dump();
    EXPECT_TRUE(args["command"].is_null()) << args.dump();
    EXPECT_EQ(args["tty"], false);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto out = f.get();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(model_text(out).rfind("tool denied: ", 0), 0u) << model_text(out);
    EXPECT_TRUE(registry->list("chat-1").empty());
    EXPECT_TRUE(of_call(70, "call-1").empty()) << "nothing ran";
}

TEST_F(LocalShell, BadCallsFailBeforeAnythingStartsOrIsAsked) {
    auto ctx = open("r1", ConfirmMode::Manual);
    const std::string touch = "touch '" + marker.string() + "'";
    json many = json::array();
    for (int i = 0; i < 21; ++i) many.push_back({{"command", touch}});
    json twenty = json::array();
    for (int i = 0; i < 20; ++i) twenty.push_back({{"command", "true"}});
    struct Case {
        const char* what;
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"21 items", {{"commands", many}}, "too many commands: 21 exceeds 20"},
        {"tty with commands", {{"tty", true}, {"commands", {{{"command", " "}}}}},
         "tty=true does not support commands=[...]; run an interactive command on its own"},
        {"no command", {{"commands", json::array()}}, "command is empty, or pass commands=[...] to run several commands in order"},
        {"blank item", {{"commands", {{{"command", touch}}, {{"command", " \n "}}}}}, "command is empty"},
        {"tty with wake_pattern", {{"tty", true}, {"command", touch}, {"wake_pattern", "x"}},
         "wake_pattern is not supported with tty=true"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "bad-" + std::to_string(n++);
        const auto out = call(ctx, c.args, id);
        ASSERT_TRUE(out.error) << c.what;
        EXPECT_EQ(model_text(out), "the tool failed: " + c.error) << c.what;
    }
    // Without the hidden call id, its cancel token, a settings row, a shell id, a known shell.
    struct Setup {
        const char* what;
        std::function<void()> change;
        std::string error;
        bool with_id = true;
        bool with_token = true;
    };
    const std::vector<Setup> setups = {
        {"no call id", [] {}, "internal_call_id of the tool call is missing", false},
        {"unknown shell", [&] { run_async(config->mutate([](auto& m) { m.local_shell_id = "linux.nosuch"; })); },
         "shell_id=linux.nosuch not found"},
        {"no shell id", [&] { run_async(config->mutate([](auto& m) { m.local_shell_id.reset(); })); },
         "local_shell_id is not found"},
        {"no settings row", [&] { run_async(dao<ConfigDao>()->delete_by_id("000000")); }, "default config is not found"},
    };
    for (const auto& s : setups) {
        s.change();
        const std::string id = s.with_id ? (s.with_token ? "set-" + std::to_string(n++) : "tok") : "";
        const auto out = call(ctx, {{"command", touch}}, id, s.with_token);
        ASSERT_TRUE(out.error) << s.what;
        EXPECT_EQ(model_text(out), "the tool failed: " + s.error) << s.what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(gate->pendings().values().empty()) << "nothing was asked";
    for (const auto& l : client->lines()) {
        if (l.contains("msg")) EXPECT_NE(l["msg"]["type"], 62) << l.dump();
    }
    EXPECT_TRUE(registry->list("chat-1").empty());

    // Exactly 20 items pass the checks.
    run(config->ensure_default_config());
    run(config->mutate([](entity::config::Model& m) { m.local_shell_id = "linux.sh"; }));
    auto silent = open("r2", ConfirmMode::Silent);
    const auto ok = call(silent, {{"commands", twenty}}, "twenty");
    ASSERT_FALSE(ok.error) << ok.error->what();
    EXPECT_NE(model_text(ok).find("===== 20/20 true ====="), std::string::npos);
}

TEST(SuperviseTimingTable, AWaitDecisionWaitsBetweenOneSecondAndFiveMinutes) {
    const SuperviseTiming t;
    EXPECT_EQ(t.wait_of(0), std::chrono::seconds(1));
    EXPECT_EQ(t.wait_of(7), std::chrono::seconds(7));
    EXPECT_EQ(t.wait_of(300), std::chrono::seconds(300));
    EXPECT_EQ(t.wait_of(1000), std::chrono::seconds(300));
    EXPECT_EQ(ToolLocalShell::first_line("\r\n  \n\t make all \r\nnext"), "make all");
    EXPECT_EQ(ToolLocalShell::first_line(" \n "), "");
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace shell_exec_test {

// A command that runs until it is told otherwise: "tick N" every 0.2 s.
const std::string kTicker = "i=0; while [ $i -lt 600 ]; do echo tick $i; i=$((i+1)); sleep 0.2; done";

class Supervised : public LocalShell {
protected:
    std::vector<ModelPeer::Request> rounds() { return peer.requests_for(kSuperviseKey); }
    // The user message of the n-th supervisor request.
    std::string question(std::size_t n) {
        const auto r = rounds();
        if (r.size() <= n) return {};
        const json body = json::parse(r[n].body);
        for (const auto& m : body["messages"]) {
            if (m["role"] == "user") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        }
        return {};
    }
};

TEST_F(Supervised, AWaitWithAWakeStringEndsEarlyAndAKillEndsTheCommand) {
    peer.script_for(kSuperviseKey,
                    {decision_answer({{"action", "wait"}, {"wait_seconds", 120}, {"reason", "building"},
                                      {"wake_patterns", {"  ", " BUILD SUCCESS "}}},
                                     "好的，判定如下：\n"),
                     decision_answer({{"action", "kill"}, {"reason", "it hangs after success"}})});
    auto run = open("r1", ConfirmMode::Silent);
    const std::string cmd = "echo start; sleep 4; echo build success; sleep 120";
    const auto out = call(run, {{"command", cmd}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_EQ(model_text(out), "start\nbuild success\n\nexit_code=killed\nthe command was terminated, reason: it hangs after success");
    ASSERT_EQ(rounds().size(), 2u) << "the wake string cut the 120 s wait short";
    const std::string first = question(0);
    EXPECT_EQ(first.rfind("[输出语言]\n中文\n\n[用户]\n清理 /tmp 下的旧日志\n\n[被监督的本地命令]\n第 1 轮判定\n", 0), 0u) << first;
    EXPECT_NE(first.find("[最近 1 行回显]\nstart"), std::string::npos) << first;
    EXPECT_NE(question(1).find("第 2 轮判定"), std::string::npos);
    EXPECT_NE(question(1).find("本轮新增输出字数: 14"), std::string::npos) << question(1);
    // Each decision reaches the card with its round.
    ASSERT_TRUE(eventually([&] { return of_call(74, "call-1").size() == 2; }));
    const auto pushes = of_call(74, "call-1");
    EXPECT_EQ(pushes[0]["action"], 1);
    EXPECT_EQ(pushes[0]["round"], 1);
    EXPECT_EQ(pushes[0]["waitSeconds"], 120);
    EXPECT_EQ(pushes[1]["action"], 2);
    EXPECT_EQ(pushes[1]["round"], 2);
    EXPECT_EQ(pushes[1]["reason"], "it hangs after success");
    EXPECT_TRUE(registry->list("chat-1").empty());
}

TEST_F(Supervised, ADetachedCommandRunsOnListedUntilTheRunStopsAndTheBatchGoesOn) {
    peer.script_for(kSuperviseKey, {decision_answer({{"action", "detach"}, {"reason", "a dev server"}})});
    auto run = open("r1", ConfirmMode::Silent);
    const auto out = call(run, {{"commands", {{{"command", kTicker}}, {{"command", "echo next"}}}}});
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    const std::regex async("the command keeps running asynchronously: process_id=([0-9a-f]+) pid=(\\d+), reason: a dev "
                           "server\\. it is not a wake source");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, async)) << text;
    EXPECT_NE(text.find("===== 2/2 echo next =====\nnext\n"), std::string::npos) << text;
    const std::string pid = m[1];
    auto entry = registry->get("chat-1", pid);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->running());
    // The card stays running while the call's process does.
    ASSERT_TRUE(eventually([&] { return of_call(69, "call-1").size() == 1; }));
    EXPECT_EQ(of_call(69, "call-1")[0]["status"], 1);
    // The model can read it back in the same run.
    kiln_agent::ToolContext ctx;
    ctx.insert(RunContextRef(run));
    const auto listed = run_async(list->as_kiln_tool(nullptr).execute("{}", ctx));
    EXPECT_NE(model_text(listed).find("process_id=" + pid + " 状态=running"), std::string::npos) << model_text(listed);

    shell->on_stop("r1");
    EXPECT_TRUE(ended(*entry)) << "a run's end kills what it left running";
    EXPECT_FALSE(registry->get("chat-1", pid));
    EXPECT_EQ(entry->state_text(), "killed");
}

TEST_F(Supervised, AResidentCommandLetGoOnIsMountedOutlivesTheRunAndWakesNobody) {
    peer.script_for(kSuperviseKey, {decision_answer({{"action", "detach"}, {"reason", "a dev server"}})});
    auto run = open("r1", ConfirmMode::Silent);
    const auto out = call(run, {{"command", kTicker}, {"resident", true}});
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    const std::regex mounted(
        "tick 0\n[\\s\\S]*\nthe command is mounted in the background: process_id=([0-9a-f]+) pid=\\d+, reason: a dev server\\. "
        "it outlives this turn and is not a wake source, nothing wakes you when it exits\\. keep going with steps "
        "that do not depend on it; read its output with shell_process_log when needed; stop it with "
        "shell_process_kill when it is no longer needed; the user may also stop it in the UI\\.");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, mounted)) << text;
    const std::string id = m[1];
    auto entry = registry->get("chat-1", id);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->is_resident());
    EXPECT_FALSE(wake->get("chat-1", id)) << "not a wake source";
    shell->on_stop("r1");
    EXPECT_TRUE(entry->running()) << "the run's stop spares it";
    ASSERT_TRUE(eventually([&] {
        const auto lists = of_type(75);
        return !lists.empty() && lists.back()["daemons"].size() == 1 && lists.back()["daemons"][0]["processId"] == id;
    }));

    entry->process.kill();
    EXPECT_TRUE(ended(*entry));
    ASSERT_TRUE(eventually([&] { return !registry->get("chat-1", id); })) << "its end removes it";
    ASSERT_TRUE(eventually([&] { return of_type(75).back()["daemons"].empty(); }));
    EXPECT_FALSE(wake->is_waking("chat-1"));
}

TEST_F(Supervised, ThreeFailedRoundsInARowLetTheCommandGoOn) {
    peer.script_for(kSuperviseKey, {text_answer("I cannot tell."), text_answer("{\"action\":\"Kill\"}"), failing_answer()});
    LogCapture log;
    auto run = open("r1", ConfirmMode::Silent);
    const auto began = std::chrono::steady_clock::now();
    const auto out = call(run, {{"command", kTicker}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_NE(model_text(out).find("reason: supervise model unavailable for 3 rounds."), std::string::npos) << model_text(out);
    EXPECT_EQ(rounds().size(), 3u);
    // Waits of 2, 10 and 10 seconds come first: no sooner than that.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(22));
    const auto lines = log.lines();
    const auto retries = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[ai] 监督模型不可用，命令继续执行稍后重试监督 req_id=r1 ", 0) == 0;
    });
    EXPECT_EQ(retries, 2);
    EXPECT_EQ(log.count("[ai] 监督结论解析失败 raw=I cannot tell."), 1u);
    EXPECT_TRUE(of_call(74, "call-1").empty()) << "failed rounds push no decision";
}

TEST_F(Supervised, TheSupervisorsOwnToolsActInTheChatWithoutCardsOfTheirOwn) {
    auto run = open("r1", ConfirmMode::Silent);
    // The supervisor lists, tries to wait (refused), then kills the command itself.
    peer.script_for(kSuperviseKey, {tool_call_answer("s1", "shell_process_list", json::object())});
    std::thread steer([&] {
        if (!eventually([&] { return !registry->list("chat-1").empty(); }, std::chrono::seconds(10))) return;
        const std::string pid = registry->list("chat-1")[0].process_id;
        peer.script_for(kSuperviseKey,
                        {tool_call_answer("s1", "shell_process_list", json::object()),
                         tool_call_answer("s2", "shell_process_log", {{"process_id", pid}, {"wait_seconds", 5}}),
                         tool_call_answer("s3", "shell_process_kill", {{"process_id", pid}, {"reason", "enough"}}),
                         decision_answer({{"action", "wait"}, {"wait_seconds", 30}})});
    });
    const auto out = call(run, {{"commands", {{{"command", kTicker}}, {{"command", "touch '" + marker.string() + "'"}}}}});
    steer.join();
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    EXPECT_NE(text.find("exit_code=killed\nthe process was terminated by the supervise model\n===== 1/2 stopped ====="),
              std::string::npos)
        << text;
    EXPECT_FALSE(std::filesystem::exists(marker));
    const auto r = rounds();
    ASSERT_GE(r.size(), 3u);
    // What the supervisor's tools answered, as the next request carries it.
    const std::string bodies = r.back().body;
    EXPECT_NE(bodies.find("wait_seconds is not available to the supervisor"), std::string::npos);
    EXPECT_NE(bodies.find("交互终端=否"), std::string::npos);
    for (const auto& id : {"s1", "s2", "s3"}) EXPECT_TRUE(of_call(69, id).empty()) << id;
    const json body = json::parse(r.front().body);
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"shell_process_list", "shell_process_log", "shell_process_kill"}));
    EXPECT_FALSE(body["tools"][1]["function"]["parameters"]["properties"].contains("wait_seconds"));
}

TEST_F(Supervised, CancellingTheCallStopsTheStepAndTheRestOfTheBatch) {
    peer.script_for(kSuperviseKey, {decision_answer({{"action", "wait"}, {"wait_seconds", 300}})});
    auto run = open("r1", ConfirmMode::Silent);
    auto f = std::async(std::launch::async, [&] {
        return call(run, {{"commands",
                           {{{"command", "echo first"}},
                            {{"command", kTicker}},
                            {{"command", "touch '" + marker.string() + "'"}},
                            {{"command", "echo four"}}}}});
    });
    ASSERT_TRUE(eventually([&] { return deltas("call-1").find("tick 3") != std::string::npos; }, std::chrono::seconds(20)));
    sessions->cancel_tool("r1", run->run_id, "call-1");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto out = f.get();
    const std::string text = model_text(out);
    EXPECT_NE(text.find("exit_code=cancelled\n===== 2/4 stopped =====\ncommand 2/4 did not succeed, so the batch stopped "
                        "here and the remaining 2 command(s) were not executed:\ntouch '"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("'\necho four"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(registry->list("chat-1").empty());
}

TEST_F(Supervised, ACommandStillRunningAtTheDetachLimitGoesOnAsynchronously) {
    SuperviseTiming t;
    t.first_wait = std::chrono::milliseconds(300);
    t.detach_after = std::chrono::milliseconds(1000);
    shell->set_timing(t);
    peer.script_for(kSuperviseKey, {decision_answer({{"action", "wait"}, {"wait_seconds", 1}})});
    auto run = open("r1", ConfirmMode::Silent);
    const auto out = call(run, {{"command", kTicker}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_TRUE(std::regex_search(model_text(out), std::regex("pid=\\d+, reason: still running after \\d+s\\. it is not")))
        << model_text(out);
    EXPECT_EQ(rounds().size(), 1u);
    EXPECT_EQ(registry->list("chat-1").size(), 1u);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace shell_exec_test {

class SuperviseDecide : public LocalShell {
protected:
    std::string decide(const std::shared_ptr<AiRunContext>& run, const ShellProcessEntry& entry) {
        try {
            const auto d = run_async(flow->decide(run, entry, SuperviseRound{3, "sh", 0}));
            return fmt::format("{} {} {} [{}]", static_cast<int>(d.action), d.wait_seconds, d.reason,
                               fmt::join(d.wake_patterns, "|"));
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

TEST_F(SuperviseDecide, FailuresBeforeTheModelAndAnswersItCannotRead) {
    auto entry = spawn("echo hi");
    ASSERT_TRUE(ended(entry));
    peer.script_for(kSuperviseKey, {text_answer("it looks fine to me")});
    EXPECT_EQ(decide(orphan("gone"), entry), "unknown req_id: gone");
    auto no_language = open("r2", ConfirmMode::Silent, 0, "chat-1", {}, false);
    EXPECT_EQ(decide(no_language, entry), "output language addon is missing");
    EXPECT_TRUE(peer.requests_for(kSuperviseKey).empty()) << "no model call for either";
    auto run = open("r1", ConfirmMode::Silent);
    EXPECT_EQ(decide(run, entry), "supervise model returned no parseable decision");
    // Without a scene the question has no goal; with one it opens with it.
    const auto first = json::parse(peer.requests_for(kSuperviseKey).back().body)["messages"][1]["content"];
    EXPECT_EQ(first.get<std::string>().rfind("[输出语言]\n中文\n\n[用户]\n清理 /tmp 下的旧日志\n\n[被监督的本地命令]\n第 3 轮判定\n终端类型: sh\n", 0), 0u)
        << first;
    sessions->set_scene("r1", {1, std::string("  free the disk  "), std::nullopt});
    peer.script_for(kSuperviseKey,
                    {decision_answer({{"action", "detach"}, {"reason", " up "}, {"wake_patterns", {" a ", "", "b"}}})});
    EXPECT_EQ(decide(run, entry), "3 0 up [a|b]");
    const auto second = json::parse(peer.requests_for(kSuperviseKey).back().body)["messages"][1]["content"];
    EXPECT_EQ(second.get<std::string>().rfind("[输出语言]\n中文\n\n[Current Goal]\nfree the disk\n\n[用户]\n", 0), 0u) << second;
}

}  // namespace
}  // namespace velmora::test
