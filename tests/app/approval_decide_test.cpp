// The decision by confirm mode: Auto passes read-only tools and races the
// auditor model (the scripted peer) against the user's answer; a change of
// the mode while a question waits decides it again.
#include "approval_fixture.hpp"

namespace velmora::test {
namespace approval_decide_test {

using json = nlohmann::json;

// The verdict travels as the text of a streamed answer, so the auditor has to read the JSON back
// out of what the model wrote.
Transcript verdict(const json& v) { return streamed_answer({v.dump()}); }
// An audit model that says nothing for a long while.
Transcript silent_model() {
    // The only content is a lone opening brace, so even the finished stream holds no readable
    // verdict. A call that is allowed while this model runs cannot owe that to the audit.
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    t.pieces.push_back({completion_chunk({{"content", "{"}}), 25000});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

class AutoMode : public ApprovalGate {
protected:
    // The last user text the audit model was sent.
    std::string audit_prompt(std::size_t request = 0) {
        // A missing request gives a plain text instead of a failure here, so the comparison in the
        // test prints it.
        const auto reqs = peer.requests();
        if (reqs.size() <= request) return "no request";
        const auto body = json::parse(reqs[request].body, nullptr, false);
        std::string text;
        // Each user message overwrites the one before, so the last one wins. Content that is not a
        // plain string is dumped as JSON, which keeps the comparison readable.
        for (const auto& m : body["messages"])
            if (m["role"] == "user") text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        return text;
    }
};

TEST_F(AutoMode, read_only_tools_pass_without_audit_and_a_passing_audit_shows_its_reason) {
    // The catalogue tool goes into the session's tool list because its flags come from the
    // catalogue. search_replace below is not in that list and goes to the audit.
    auto ctx = open("r1", ConfirmMode::Auto, 0, "chat-1", {std::make_shared<CatalogueTool>(66)});
    EXPECT_EQ(pass(ctx, "ro", "entity_list", json{{"keyword", "x"}}), "allowed");
    auto ev = settled("ro", 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"]["autoAllowed"], true);
    EXPECT_FALSE(ev[0]["event"].contains("auditReason"));
    // This has to be checked before the next call, whose audit adds the first request to the peer.
    EXPECT_TRUE(peer.requests().empty());

    // The two texts differ on purpose: the event of a passing audit must carry "path exists" from
    // "checked", not the "x" from "reason". Refusals in the next test show "reason" instead.
    peer.script({verdict({{"allow", true}, {"reason", "x"}, {"checked", "path exists"}})});
    EXPECT_EQ(pass(ctx, "au", "search_replace", json{{"path", "/srv/app.conf"}, {"old", "a"}}), "allowed");
    ev = settled("au", 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["type"], 62);
    EXPECT_EQ(ev[0]["event"]["autoAllowed"], true);
    EXPECT_EQ(ev[0]["event"]["auditReason"], "path exists");
    ASSERT_EQ(peer.requests().size(), 1u);
    // The user text is the prompt that open() gives the run. "old" comes before "path" although
    // the call names them the other way round, because the arguments are printed in key order.
    EXPECT_EQ(audit_prompt(),
              "[用户]\n清理 /tmp 下的旧日志\n\n[待审核操作]\n工具: search_replace\n参数:\n{\n  \"old\": \"a\",\n  \"path\": "
              "\"/srv/app.conf\"\n}");
}

TEST_F(AutoMode, a_refusing_unreadable_or_failed_audit_puts_the_call_to_the_user_with_its_reason) {
    struct Case {
        Transcript model;
        std::string reason;
    };
    // The cases are a refusal with a reason, a refusal with an empty one that needs a fallback
    // text, an answer that is no JSON, and a failed model call. For the last only the fixed start
    // is given, as the rest depends on the error.
    std::vector<Case> cases;
    cases.push_back({verdict({{"allow", false}, {"reason", "touches live config"}}), "touches live config"});
    cases.push_back({verdict({{"allow", false}, {"reason", ""}}), "auto audit rejected without a reason"});
    cases.push_back({streamed_answer({"Looks fine to me."}), "auto audit returned no parseable verdict"});
    cases.push_back({failing_answer(), "auto audit failed: "});
    auto ctx = open("r1", ConfirmMode::Auto);
    int n = 0;
    for (auto& c : cases) {
        // Ids f1 to f4 keep the events of the cases apart, since they share one chat and one
        // client.
        const std::string id = "f" + std::to_string(++n);
        peer.script({c.model});
        auto f = start(ctx, id, "search_replace", json{{"path", "/srv/" + id}});
        ASSERT_TRUE(eventually([&] { return !events(id).empty(); }, std::chrono::seconds(20))) << id;
        const auto ev = events(id);
        EXPECT_EQ(ev[0]["event"]["autoAllowed"], false) << id;
        // Compares only as many characters as the case gives, so "auto audit failed: " matches on
        // its 19 characters whatever error follows. A missing reason becomes an empty string and
        // fails the comparison instead of throwing.
        EXPECT_EQ(ev[0]["event"].value("auditReason", "").substr(0, c.reason.size()), c.reason) << id;
        // The decision now waits for the user only: away from Auto and back starts no second audit.
        const auto asked_before = peer.requests().size();
        sessions->set_confirm_mode("chat-1", ConfirmMode::Manual);
        sessions->set_confirm_mode("chat-1", ConfirmMode::Auto);
        // The wait comes before the request count is read again, so that a second audit would have
        // had time to reach the peer.
        EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(peer.requests().size(), asked_before);
        EXPECT_EQ(answer(id, AgentAnswerCode::Allow), "ok");
        EXPECT_EQ(outcome(f), "allowed");
        EXPECT_EQ(settled(id, 2).size(), 2u) << id;  // one question, one answer
    }
}

TEST_F(AutoMode, the_user_answer_during_an_audit_decides_and_a_switch_to_manual_abandons_it) {
    peer.script({silent_model()});
    auto ctx = open("r1", ConfirmMode::Auto);
    LogCapture log;
    // The call must be pending and its audit must have reached the peer before the answer is sent.
    // Without both waits the answer could find no call to settle, or arrive before there is an
    // audit to race.
    auto f = start(ctx, "u1", "search_replace", json{{"path", "/srv/u1"}});
    ASSERT_TRUE(asked("u1"));
    ASSERT_TRUE(eventually([&] { return !peer.requests().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(answer("u1", AgentAnswerCode::AllowSessionPrefix), "ok");
    EXPECT_EQ(outcome(f), "allowed");
    // This line shows that the answer came in while the audit was still running, which the outcome
    // alone would not tell.
    EXPECT_EQ(log.count("[ai] 自动审核期间收到手动答复, 以手动为准 tool_id=search_replace call_id=u1 code=AllowSessionPrefix"), 1u);
    auto ev = settled("u1", 1);
    ASSERT_EQ(ev.size(), 1u);  // no question was shown: only the answer
    EXPECT_EQ(ev[0]["type"], 73);
    EXPECT_EQ(ev[0]["event"]["code"], 4);

    // u1 was just answered with a session allow. u2 names another path and a device, and the
    // second request to the peer shows that this allow did not settle it.
    auto g = start(ctx, "u2", "search_replace", json{{"path", "/srv/u2"}, {"device_id", "d9"}});
    ASSERT_TRUE(eventually([&] { return peer.requests().size() == 2; }, std::chrono::seconds(10)));
    sessions->set_confirm_mode("chat-1", ConfirmMode::Manual);
    ASSERT_TRUE(eventually([&] { return !events("u2").empty(); }, std::chrono::seconds(10)));
    // The switch to Manual turns the running audit into an ordinary question. There is no verdict
    // to quote, so the event has no reason.
    EXPECT_EQ(events("u2")[0]["event"]["autoAllowed"], false);
    EXPECT_FALSE(events("u2")[0]["event"].contains("auditReason"));
    EXPECT_EQ(answer("u2", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(outcome(g), "tool denied: user rejected this operation");
    // Abandoned audits end without a word.
    bool failure_logged = false;
    // Looks at the start of each line, so a failure is caught whatever error text follows.
    for (const auto& l : log.lines()) failure_logged = failure_logged || l.starts_with("[ai] 自动审核执行失败");
    EXPECT_FALSE(failure_logged);
}

TEST_F(AutoMode, no_language_addon_fails_the_audit_without_a_model_call) {
    // The last argument leaves the output language message out of the run context, and the audit
    // gives up before it asks the model.
    auto ctx = open("r1", ConfirmMode::Auto, 0, "chat-1", {}, false);
    auto f = start(ctx, "l1", "search_replace", json{{"path", "/srv/l1"}});
    ASSERT_TRUE(eventually([&] { return !events("l1").empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(events("l1")[0]["event"]["auditReason"], "auto audit failed: output language addon is missing");
    EXPECT_TRUE(peer.requests().empty());
    // Nobody answers this question. Cancelling the run ends it as a rejection, so the call does
    // not stay open after the test.
    cancel.cancel();
    EXPECT_EQ(outcome(f), "tool denied: user rejected this operation");
}

TEST_F(AutoMode, a_rule_that_asks_is_shown_without_an_audit) {
    // Decision 2 makes the rule ask. Its justification "prod box" ends up behind the pattern in
    // the reason shown to the user.
    rule(R"(["systemctl"])", 2, 1, "", "prod box");
    auto ctx = open("r1", ConfirmMode::Auto);
    auto f = start(ctx, "ra", "shell_exec", json{{"command", "systemctl reload nginx"}});
    ASSERT_TRUE(eventually([&] { return !events("ra").empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(events("ra")[0]["event"]["auditReason"], "command rule requires confirmation: `systemctl` \u2014 prod box");
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(answer("ra", AgentAnswerCode::Allow), "ok");
    EXPECT_EQ(outcome(f), "allowed");
}

TEST_F(ApprovalGate, a_changed_mode_decides_a_waiting_question_again) {
    auto ctx = open();
    LogCapture log;
    // To Silent without a danger word: allowed with an answered Allow.
    auto a = start(ctx, "s1", "search_replace", json{{"path", "/srv/s1"}});
    ASSERT_TRUE(asked("s1"));
    // The question has to be in the room before the mode changes, so that the answer is the second
    // event of the call.
    ASSERT_TRUE(eventually([&] { return events("s1").size() == 1; }));
    sessions->set_confirm_mode("chat-1", ConfirmMode::Silent);
    EXPECT_EQ(outcome(a), "allowed");
    EXPECT_EQ(settled("s1", 2)[1]["event"]["code"], 1);
    EXPECT_EQ(log.count("[ai] 档位切到完全放行, 无危险词自动放行 tool_id=search_replace call_id=s1"), 1u);

    // Silent with a danger word: the question stays open; the same mode again changes nothing.
    sessions->set_confirm_mode("chat-1", ConfirmMode::Manual);
    auto b = start(ctx, "s2", "shell_exec", json{{"command", "rm -rf /srv/old"}});
    ASSERT_TRUE(asked("s2"));
    sessions->set_confirm_mode("chat-1", ConfirmMode::Silent);
    sessions->set_confirm_mode("chat-1", ConfirmMode::Silent);
    // "rm" is a danger word, so neither switch to Silent may release the call. The single event
    // below shows that the question was not put a second time either.
    EXPECT_EQ(b.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(settled("s2", 1).size(), 1u);

    // To Auto with a passing audit: allowed with an answered Allow, no second question.
    peer.script({verdict({{"allow", true}, {"reason", ""}, {"checked", ""}})});
    sessions->set_confirm_mode("chat-1", ConfirmMode::Auto);
    EXPECT_EQ(outcome(b), "allowed");
    const auto ev = settled("s2", 2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["event"]["code"], 1);
    EXPECT_EQ(log.count("[ai] 档位切到替我审批, 审核通过放行 tool_id=shell_exec call_id=s2"), 1u);
}

TEST(AuditPrompt, sections_in_order_with_sorted_pretty_arguments) {
    // Keys are sorted at each depth: "a" before "b" outside, "a" before "z" inside. The empty
    // object and array stay on one line.
    const velmora::json::Value args(json::parse(R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[]})"));
    // The blank policy text and the empty list of approved calls leave out their sections,
    // headings included, as does the missing goal.
    EXPECT_EQ(FlowCommandAudit::build_prompt("shell_exec", args, std::string("  "), {}, "do it", std::nullopt),
              "[用户]\ndo it\n\n[待审核操作]\n工具: shell_exec\n参数:\n{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      "
              "\"a\": true,\n      \"z\": null\n    }\n  ],\n  \"c\": []\n}");
    // With all parts given the order is goal, user, policy, approved calls, pending call. Goal and
    // policy are trimmed, so " keep backups \n" becomes "keep backups", and the bare argument 1
    // prints without braces.
    EXPECT_EQ(FlowCommandAudit::build_prompt("t", velmora::json::Value(json(1)), std::string(" keep backups \n"),
                                             {"shell_exec: ls", "sftp_fs: /a"}, "u", std::string(" ship it ")),
              "[Current Goal]\nship it\n\n[用户]\nu\n\n[审核策略]\nkeep backups\n\n[本轮已批准]\nshell_exec: ls\nsftp_fs: "
              "/a\n\n[待审核操作]\n工具: t\n参数:\n1");
}

}  // namespace
}  // namespace velmora::test
