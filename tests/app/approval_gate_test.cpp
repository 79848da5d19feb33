// The approval gate of mutating tool calls as the chat sees it: settled by
// command rules, silent mode, remembered and session allows, or put to the
// user; answers through resolve, what they remember and whom they release.
#include "approval_fixture.hpp"

namespace velmora::test {
namespace approval_gate_test {

using json = nlohmann::json;

// The batch form of a shell call. The internal call id is there to show that it plays no part when
// two calls are compared.
json shell(std::vector<std::string> commands) {
    json list = json::array();
    for (auto& c : commands) list.push_back({{"command", c}});
    return {{"commands", list}, {"__internal_call_id", "ignored-by-the-subject"}};
}
// The single command form. With no device named the argument is left out altogether, not sent as
// an empty string.
json one(std::string command, std::string device = "") {
    json a = {{"command", command}};
    if (!device.empty()) a["device_id"] = device;
    return a;
}

TEST_F(ApprovalGate, command_rules_settle_a_call_strictest_first) {
    // "rm" is forbidden by a short pattern while the longer and newer "rm -rf" is allowed. The
    // forbid must win all the same, so neither the length of a pattern nor its age outranks
    // strictness.
    const auto allow_git = rule(R"(["git"])", 1, 1);
    const auto deny_rm = rule(R"(["rm"])", 3, 2, "", "keeps the logs");
    rule(R"(["reboot"])", 3, 3);
    rule(R"(["rm","-rf"])", 1, 4);
    auto ctx = open();

    // Allow and forbid in one batch: forbidden, named by the forbid rule.
    EXPECT_EQ(pass(ctx, "c1", "shell_exec", shell({"git status", "rm -rf /var/log/x"})),
              "tool denied: forbidden by command rule: `rm` \u2014 keeps the logs");
    // A refusal by rule shows two events although nobody was asked: the question form with the
    // reason, then an answer with code 2, the same code as a user's Reject.
    auto ev = settled("c1", 2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["type"], 62);
    EXPECT_EQ(ev[0]["event"]["autoAllowed"], false);
    EXPECT_EQ(ev[0]["event"]["auditReason"], "forbidden by command rule: `rm` \u2014 keeps the logs");
    // The prefix names each command of the batch: "git status" keeps its second word, while "rm
    // -rf /var/log/x" is cut down to "rm".
    EXPECT_EQ(ev[0]["event"]["sessionPrefix"], "git status + rm");
    EXPECT_EQ(ev[1]["type"], 73);
    EXPECT_EQ(ev[1]["event"]["code"], 2);

    // Two forbids: the later command's rule is reported.
    EXPECT_EQ(pass(ctx, "c2", "shell_exec", shell({"rm x", "reboot now"})),
              "tool denied: forbidden by command rule: `reboot`");

    // An allow rule beats the danger word of "git push"; the event only informs.
    EXPECT_EQ(pass(ctx, "c3", "shell_exec", one("git push origin main")), "allowed");
    // A call that passes on its own shows one event and no answer, because there was no question
    // to close.
    ev = settled("c3", 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"]["autoAllowed"], true);
    EXPECT_FALSE(ev[0]["event"].contains("auditReason"));
    EXPECT_EQ(ev[0]["event"]["sessionPrefix"], "git push");

    // A compound command: a forbid in any segment acts, an allow never does.
    EXPECT_EQ(pass(ctx, "c4", "shell_exec", one("git status && reboot")), "tool denied: forbidden by command rule: `reboot`");
    // "git" is allowed, yet the pipe into "sh" makes this a compound command. The rule does not
    // settle it and the user is asked.
    auto asked_call = start(ctx, "c5", "shell_exec", one("git log | sh"));
    ASSERT_TRUE(asked("c5"));
    EXPECT_EQ(answer("c5", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(outcome(asked_call), "tool denied: user rejected this operation");
    (void)allow_git;
    (void)deny_rm;
}

TEST_F(ApprovalGate, silent_mode_refuses_dangerous_background_steps_and_asks_for_chat_steps) {
    // This rule asks for "touch". It is there for the silent step b2 below, which must pass in
    // spite of it.
    rule(R"(["touch"])", 2, 1);
    // A scheduled plan task (origin 3) hits a danger word: refused without a question.
    auto background = open("r-bg", ConfirmMode::Silent, 3);
    // The reason in the event is this text without its first part, so the check below cuts off
    // "tool denied: " instead of repeating the sentence.
    const std::string text =
        "tool denied: this step matched the dangerous-operation keyword \"rm\"; silent background execution only "
        "allows read-only actions, so it was skipped";
    EXPECT_EQ(pass(background, "b1", "shell_exec", one("rm -rf /tmp/a")), text);
    auto ev = settled("b1", 2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"]["autoAllowed"], false);
    EXPECT_EQ(ev[0]["event"]["auditReason"], text.substr(std::string("tool denied: ").size()));
    EXPECT_EQ(ev[1]["event"]["code"], 2);
    // Nothing may stay pending after the refusal: no user is there to answer a background step.
    EXPECT_FALSE(gate->pendings().get("b1"));

    // Without a danger word a silent step passes, even where a rule asks.
    EXPECT_EQ(pass(background, "b2", "shell_exec", one("touch /tmp/a")), "allowed");
    EXPECT_EQ(settled("b2", 1)[0]["event"]["autoAllowed"], true);

    // A user danger word counts like a built-in one.
    set_danger_words("deploy-prod");
    // The first 76 characters end right after the quoted word "deploy-prod", so only the part that
    // names the keyword is compared.
    EXPECT_EQ(pass(background, "b3", "shell_exec", one("./deploy-prod now")).substr(0, 76),
              "tool denied: this step matched the dangerous-operation keyword \"deploy-prod\"");

    // A chat step (origin 0) that hits a danger word becomes a question.
    auto chat = open("r-chat", ConfirmMode::Silent, 0);
    // The same command as b1, in the same mode. Only the origin differs, and that turns the
    // refusal into a question.
    auto f = start(chat, "s1", "shell_exec", one("rm -rf /tmp/a"));
    ASSERT_TRUE(asked("s1"));
    ev = settled("s1", 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"]["autoAllowed"], false);
    EXPECT_EQ(answer("s1", AgentAnswerCode::Allow), "ok");
    EXPECT_EQ(outcome(f), "allowed");
    // An answered question closes with its own event; code 1 is Allow.
    EXPECT_EQ(settled("s1", 2)[1]["event"]["code"], 1);
}

TEST_F(ApprovalGate, a_remembered_allow_outweighs_danger_words_and_a_session_allow_does_not) {
    auto ctx = open();
    // Two commands in one call matter here. A single command would be remembered as a command
    // rule; a batch is remembered as the exact call, in command_allow.
    const auto args = shell({"rm /tmp/a", "rm /tmp/b"});
    auto f = start(ctx, "m1", "shell_exec", args);
    ASSERT_TRUE(asked("m1"));
    EXPECT_EQ(answer("m1", AgentAnswerCode::AllowRemember), "ok");
    EXPECT_EQ(outcome(f), "allowed");
    // Two commands: the exact call is remembered for the local machine.
    EXPECT_EQ(count("command_allow", "device_id = '__local__' AND tool_id = 'shell_exec'"), "1");
    // The preview lists the commands one per line, in the order of the call.
    EXPECT_EQ(RawDb(file).one("SELECT command_preview FROM command_allow"), "rm /tmp/a\nrm /tmp/b");
    // The same call again passes without a question; its call id plays no part.
    auto again = args;
    // Only the call id changes. That the call then passes shows the id is not part of what was
    // remembered, and "rm" being a danger word does not bring the question back.
    again["__internal_call_id"] = "another-id";
    EXPECT_EQ(pass(ctx, "m2", "shell_exec", again), "allowed");
    EXPECT_EQ(settled("m2", 1)[0]["event"]["autoAllowed"], true);

    // A session allow of "git push" does not outweigh its danger word; of "git pull" it holds.
    auto p1 = start(ctx, "p1", "shell_exec", one("git push origin"));
    ASSERT_TRUE(asked("p1"));
    EXPECT_EQ(answer("p1", AgentAnswerCode::AllowSessionPrefix), "ok");
    EXPECT_EQ(outcome(p1), "allowed");
    auto p2 = start(ctx, "p2", "shell_exec", one("git push origin"));
    ASSERT_TRUE(asked("p2"));
    EXPECT_EQ(answer("p2", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(outcome(p2), "tool denied: user rejected this operation");

    // "git pull" hits no danger word, so the allow given for "--rebase" also covers "origin main":
    // only the "git pull" prefix has to match.
    auto q1 = start(ctx, "q1", "shell_exec", one("git pull --rebase"));
    ASSERT_TRUE(asked("q1"));
    EXPECT_EQ(answer("q1", AgentAnswerCode::AllowSessionPrefix), "ok");
    EXPECT_EQ(outcome(q1), "allowed");
    EXPECT_EQ(pass(ctx, "q2", "shell_exec", one("git pull origin main")), "allowed");
    // Another chat has not allowed it.
    auto other = open("r-other", ConfirmMode::Manual, 0, "chat-2");
    // The allow belongs to chat-1, so the same command in chat-2 is a question again.
    auto q3 = start(other, "q3", "shell_exec", one("git pull origin main"));
    ASSERT_TRUE(asked("q3"));
    EXPECT_EQ(answer("q3", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(outcome(q3), "tool denied: user rejected this operation");
    // Session allows leave no trace in the database, and the remembered batch went to
    // command_allow, so there is no rule.
    EXPECT_EQ(count("command_rule"), "0");
}

TEST_F(ApprovalGate, a_request_without_session_is_decided_only_by_rules_and_remembered_allows) {
    rule(R"(["shutdown"])", 3, 1);
    // The subject is built from the same arguments that n2 sends, so the hash of the stored allow
    // matches that call and not n3 with its other path.
    const auto subject = ConflictSubject::from_args(json{{"path", "/srv/a"}});
    run(allows->remember("__local__", "search_replace", subject.hash, subject.text));
    auto ctx = orphan("r-none");
    LogCapture log;
    // n1 ends at the forbid rule and n2 at the remembered allow, both before the session is
    // needed. n3 matches neither, needs the session for its mode and fails without leaving a
    // pending question.
    EXPECT_EQ(pass(ctx, "n1", "shell_exec", one("shutdown -h now")), "tool denied: forbidden by command rule: `shutdown`");
    EXPECT_EQ(pass(ctx, "n2", "search_replace", json{{"path", "/srv/a"}}), "allowed");
    EXPECT_EQ(pass(ctx, "n3", "search_replace", json{{"path", "/srv/b"}}), "unknown req_id: r-none");
    EXPECT_FALSE(gate->pendings().get("n3"));
    // n1 tries to push a question and an answer, n2 only a question: two dropped confirm events
    // and one dropped answer event. n3 fails before it pushes anything.
    EXPECT_EQ(log.count("[ai] 推送确认事件失败：未知 req_id=r-none"), 2u);  // the events of n1 and n2, dropped
    EXPECT_EQ(log.count("[ai] 推送答复事件失败：未知 req_id=r-none"), 1u);
}

TEST_F(ApprovalGate, manual_mode_asks_once_and_each_answer_code_decides) {
    struct Case {
        AgentAnswerCode code;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {AgentAnswerCode::Allow, "allowed"},
        {AgentAnswerCode::Reject, "tool denied: user rejected this operation"},
        {AgentAnswerCode::AllowRemember, "allowed"},
        {AgentAnswerCode::AllowSessionPrefix, "allowed"},
    };
    auto ctx = open();
    int n = 0;
    for (const auto& c : cases) {
        // Ids run from a1 to a4 and each has its own path, "/srv/fa1" and so on. Otherwise the
        // remembered allow of a3 would settle a4 without a question.
        const std::string id = "a" + std::to_string(++n);
        auto f = start(ctx, id, "search_replace", json{{"path", "/srv/f" + id}});
        ASSERT_TRUE(asked(id));
        EXPECT_EQ(answer(id, c.code), "ok");
        EXPECT_EQ(outcome(f), c.outcome) << id;
        const auto ev = settled(id, 2);
        ASSERT_EQ(ev.size(), 2u) << id;
        EXPECT_EQ(ev[0]["event"]["autoAllowed"], false);
        // The call has no shell command, so there is no prefix to offer.
        EXPECT_FALSE(ev[0]["event"].contains("sessionPrefix"));
        EXPECT_EQ(ev[0]["event"]["args"]["path"], "/srv/f" + id);
        EXPECT_EQ(ev[0]["event"]["reqId"], "r1");
        // The answer event repeats the exact code the user sent. AllowRemember is not reported as
        // a plain Allow here.
        EXPECT_EQ(ev[1]["event"]["code"], static_cast<int>(c.code)) << id;
        // An answered call must leave the pending list, or a second answer to it would be
        // accepted.
        EXPECT_FALSE(gate->pendings().get(id));
    }
    // Only the approvals are in the chat's log, oldest first.
    EXPECT_EQ(gate->approved_log("r1"),
              (std::vector<std::string>{"search_replace: /srv/fa1", "search_replace: /srv/fa3", "search_replace: /srv/fa4"}));
}

TEST_F(ApprovalGate, bad_answers_change_nothing) {
    auto ctx = open();
    // With no call of that id waiting, the answer is refused and names the id.
    EXPECT_EQ(answer("nope", AgentAnswerCode::Allow), "unknown tool conflict call_id: nope");
    auto f = start(ctx, "k1", "search_replace", json{{"path", "/srv/k"}});
    ASSERT_TRUE(asked("k1"));
    // 0 and 5 lie just outside the known codes 1 to 4. Both must be turned down before the
    // question is touched.
    EXPECT_EQ(answer("k1", static_cast<AgentAnswerCode>(0)), "unknown answer code: 0");
    EXPECT_EQ(answer("k1", static_cast<AgentAnswerCode>(5)), "unknown answer code: 5");
    // The call is still waiting and nothing was remembered. The valid answer below then works on
    // the same question, so the bad ones did not use it up.
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(count("command_allow"), "0");
    EXPECT_EQ(answer("k1", AgentAnswerCode::Allow), "ok");
    EXPECT_EQ(outcome(f), "allowed");
}

TEST_F(ApprovalGate, a_cancelled_run_ends_its_open_question_as_a_rejection) {
    auto ctx = open();
    auto f = start(ctx, "x1", "search_replace", json{{"path", "/srv/x"}});
    ASSERT_TRUE(asked("x1"));
    // The run's cancel source was handed over by open(). Cancelling it wakes the waiting call,
    // which must also remove its own pending entry.
    cancel.cancel();
    EXPECT_EQ(outcome(f), "tool denied: user rejected this operation");
    EXPECT_FALSE(gate->pendings().get("x1"));
}

TEST_F(ApprovalGate, remember_stores_one_rule_per_device_for_one_command_and_releases_its_matches) {
    auto ctx = open();
    // One command for two devices: the answer is remembered as a command rule for each device, not
    // as an exact call.
    const json args = {{"device_ids", json::array({"d1", "d2"})}, {"command", "systemctl restart nginx"}};
    // f1 and f2 carry the same arguments under different call ids, so they are one subject. The
    // third call has the same command but names only d1, in another argument, which makes it a
    // different subject.
    auto f1 = start(ctx, "r1a", "ssh_shell_exec_batch", args);
    auto f2 = start(ctx, "r1b", "ssh_shell_exec_batch", args);
    auto other = start(ctx, "r1c", "ssh_shell_exec_batch", one("systemctl restart nginx", "d1"));
    ASSERT_TRUE(asked("r1a"));
    ASSERT_TRUE(asked("r1b"));
    ASSERT_TRUE(asked("r1c"));
    // All three calls must be waiting before the answer, since the release only reaches calls that
    // are pending at that moment.
    LogCapture log;
    EXPECT_EQ(answer("r1a", AgentAnswerCode::AllowRemember), "ok");
    EXPECT_EQ(outcome(f1), "allowed");
    EXPECT_EQ(outcome(f2), "allowed");  // the same call: released
    EXPECT_EQ(log.count("[ai] 记住允许已广播放行 call_id=r1b"), 1u);
    // The call that was answered is not counted among those it releases.
    EXPECT_EQ(log.count("[ai] 记住允许已广播放行 call_id=r1a"), 0u);
    EXPECT_EQ(settled("r1b", 2)[1]["event"]["code"], 1);
    // The new rule for d1 would allow this command, but a question already open is released only
    // by the same call, so it goes on waiting.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // another subject
    // The whole command becomes the pattern, split into words. There are two rows, one for d1 and
    // one for d2.
    EXPECT_EQ(count("command_rule", "decision = 1 AND pattern = '[\"systemctl\",\"restart\",\"nginx\"]'"), "2");
    EXPECT_EQ(count("command_rule", "device_id IN ('d1','d2')"), "2");
    // The rule now allows the device's call at once; a second remember adds nothing.
    EXPECT_EQ(answer("r1c", AgentAnswerCode::AllowRemember), "ok");
    EXPECT_EQ(outcome(other), "allowed");
    // r1c would store the same pattern for d1 again. The count stays at 2, so no duplicate row is
    // written.
    EXPECT_EQ(count("command_rule"), "2");
    // The pattern only has to match the start of the command, so the extra "--now" still passes
    // under the rule for d2.
    EXPECT_EQ(pass(ctx, "r1d", "ssh_shell_exec_batch", one("systemctl restart nginx --now", "d2")), "allowed");
}

TEST_F(ApprovalGate, a_remember_that_fails_for_one_device_stores_nothing_and_still_allows) {
    // The trigger lets the insert for d1 through and aborts the one for d2. An empty table
    // afterwards means that the row for d1 was taken back too.
    RawDb(file).exec(
        "CREATE TRIGGER refuse_d2 BEFORE INSERT ON command_allow WHEN NEW.device_id = 'd2' "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto ctx = open();
    LogCapture log;
    // This call has no command, so its answer is remembered in command_allow, with one row per
    // device.
    auto f = start(ctx, "t1", "sftp_transfer_batch", json{{"device_ids", json::array({"d1", "d2"})}, {"remote_path", "/srv"}});
    ASSERT_TRUE(asked("t1"));
    EXPECT_EQ(answer("t1", AgentAnswerCode::AllowRemember), "ok");
    // The user said yes, so the call goes ahead even though remembering it failed. The failure
    // only shows up as a log line.
    EXPECT_EQ(outcome(f), "allowed");
    EXPECT_EQ(count("command_allow"), "0");
    // A step can be made for d1, so the empty table is not explained by d1 being turned away
    // before the insert.
    EXPECT_TRUE(allows->remember_step("d1", "sftp_transfer_batch", std::string(64, 'a'), "x").has_value());
    bool warned = false;
    for (const auto& l : log.lines()) warned = warned || l.starts_with("[ai] 记住放行失败 call_id=t1 error=");
    EXPECT_TRUE(warned);
}

TEST_F(ApprovalGate, two_waiting_calls_of_one_request_keep_their_own_questions) {
    auto ctx = open();
    auto a = start(ctx, "w1", "search_replace", json{{"path", "/a"}});
    auto b = start(ctx, "w2", "search_replace", json{{"path", "/b"}});
    ASSERT_TRUE(asked("w1"));
    ASSERT_TRUE(asked("w2"));
    // The second call is answered first. Pending questions are kept by call id, so rejecting w2
    // must neither settle w1 nor depend on the order in which they were asked.
    EXPECT_EQ(answer("w2", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(outcome(b), "tool denied: user rejected this operation");
    EXPECT_FALSE(gate->pendings().get("w2"));
    EXPECT_TRUE(gate->pendings().get("w1"));
    EXPECT_EQ(answer("w1", AgentAnswerCode::Allow), "ok");
    EXPECT_EQ(outcome(a), "allowed");
    EXPECT_FALSE(gate->pendings().get("w1"));
}

TEST_F(ApprovalGate, mcp_server_records_are_always_asked) {
    // In Silent mode a call without a danger word normally passes by itself. mcp_create has to be
    // asked even then.
    auto ctx = open("r-silent", ConfirmMode::Silent);
    auto f = start(ctx, "mc1", "mcp_create", json{{"command", "npx"}, {"name", "x"}});
    ASSERT_TRUE(asked("mc1"));
    EXPECT_EQ(answer("mc1", AgentAnswerCode::Allow), "ok");
    EXPECT_EQ(outcome(f), "allowed");

    // Neither an allowing rule nor a remembered answer spares the question.
    rule(R"(["npx"])", 1, 1);
    // The last two calls are identical. The first of them is answered with AllowRemember, so the
    // second shows that a remembered answer does not spare the question.
    const std::vector<std::pair<std::string, json>> calls = {
        {"mcp_create", {{"command", "npx"}, {"name", "x"}}},
        {"mcp_update", {{"command", "npx"}, {"id", "a"}}},
        {"mcp_delete", {{"id", "a"}}},
        {"mcp_delete", {{"id", "a"}}},
    };
    // mc1 is already used above, so the ids go on from mc2.
    int n = 1;
    for (const auto& [tool, args] : calls) {
        const std::string id = "mc" + std::to_string(++n);
        auto call = start(ctx, id, tool, args);
        ASSERT_TRUE(asked(id)) << tool;
        EXPECT_EQ(answer(id, AgentAnswerCode::AllowRemember), "ok");
        EXPECT_EQ(outcome(call), "allowed") << tool;
    }
}

}  // namespace
}  // namespace velmora::test
