// Tables of the role answer readers, the prompt renderer and the tool ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/agent/ai_tool_id.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/agent/role_output.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace role_output_test {

using test::LogCapture;

// Each row hands one raw model answer to the parser. Surrounding prose or a code fence is
// tolerated, but an answer that breaks any rule gives the whole fallback and not a partly filled
// decision.
TEST(RoleOutput, RouterDecisions) {
    // The fallback differs from a readable object that merely lacks task_kind: {"goal":"x"}
    // becomes DirectAnswer with its goal kept, while an unreadable answer becomes MultiStep with
    // all three texts absent.
    const RouterDecision fallback{TaskKind::MultiStep, std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        std::string text;
        RouterDecision want;
    };
    // Repeated keys are refused per object at any depth: "k" twice inside one nested object gives
    // the fallback, while "k" once in each of three objects is fine. A goal that is blank after
    // trimming, ideographic space included, becomes absent and does not spoil the rest.
    const std::vector<Case> cases = {
        {"好的：\n```json\n{\"task_kind\":\"direct_answer\",\"goal\":\" 查看磁盘 \",\"language\":\"简体中文\",\"title\":\"磁盘\"}\n```",
         {TaskKind::DirectAnswer, "查看磁盘", "简体中文", "磁盘"}},
        {R"({"task_kind":"multi_step","goal":"  \u3000 ","language":"English"})",
         {TaskKind::MultiStep, std::nullopt, "English", std::nullopt}},
        {R"({"goal":"x"})", {TaskKind::DirectAnswer, "x", std::nullopt, std::nullopt}},
        {R"({"task_kind":{"multi_step":null},"goal":null})", {TaskKind::MultiStep, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"task_kind":"Multi_Step","language":"English"})", fallback},
        {R"({"task_kind":"direct_answer","goal":3})", fallback},
        {R"({"task_kind":"direct_answer","goal":"a","goal":"b"})", fallback},
        {R"({"task_kind":"direct_answer","x":[{"k":1,"k":2}],"goal":"a"})", fallback},
        {R"({"a":{"k":1},"b":[{"k":2},{"k":3}],"goal":"x"})", {TaskKind::DirectAnswer, "x", std::nullopt, std::nullopt}},
        {R"({"task_kind":"direct_answer","goal":"a",})", fallback},
        {R"({"task_kind":"direct_answer"} and {"x":1})", fallback},
        {"} {", fallback},
        {"no json here", fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentRouter::parse_decision(c.text), c.want) << c.text;
}

// The verdict lists reason, checked and the allow flag. An allowing answer loses its reason, a
// missing allow counts as a refusal, and a refusal with an empty reason gets a fixed text, so a
// refusal does not reach the user unexplained.
TEST(RoleOutput, AuditVerdicts) {
    struct Case {
        std::string text;
        AuditVerdict want;
        bool warns;
    };
    const std::vector<Case> cases = {
        {R"({"allow":true,"reason":"ignored","checked":" ls ok "})", {"", "ls ok", true}, false},
        {R"({"allow":false,"reason":" 删除系统目录 ","checked":""})", {"删除系统目录", "", false}, false},
        {R"({"reason":"","checked":"x"})", {"auto audit rejected without a reason", "x", false}, false},
        {R"({"allow":true,"reason":null})", {"auto audit returned no parseable verdict", "", false}, true},
        {R"({"allow":"yes"})", {"auto audit returned no parseable verdict", "", false}, true},
        {"looks fine to me", {"auto audit returned no parseable verdict", "", false}, true},
    };
    for (const auto& c : cases) {
        // A capture made inside the loop starts empty for each row, so the count below covers this
        // row's call alone.
        LogCapture log;
        EXPECT_EQ(AgentAudit::parse_verdict(c.text), c.want) << c.text;
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u) << c.text;
    }
    // Prose is cut at 600 characters in the warning (characters, not bytes).
    std::string prose;
    // The character takes three bytes in UTF-8, so the prose is 2100 bytes long and the
    // 600-character cut must land at byte 1800. A cut by bytes would keep only 200 characters.
    for (int i = 0; i < 700; ++i) prose += "审";
    LogCapture log;
    AgentAudit::parse_verdict(prose);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "[ai] 审核输出无法解析 raw=" + prose.substr(0, 600 * 3));
}

TEST(RoleOutput, SuperviseDecisions) {
    using A = ShellSuperviseAction;
    struct Case {
        std::string text;
        std::optional<ShellSuperviseDecision> want;
    };
    // wait_seconds and reason are optional and default to 0 and empty, but a present value of the
    // wrong kind rejects the whole decision: -1 and 2.5 are not clamped or rounded, and one
    // numeric wake pattern is enough. Blank patterns are dropped and the others trimmed.
    const std::vector<Case> cases = {
        {R"({"action":"wait"})", ShellSuperviseDecision{A::Wait, 0, "", {}}},
        {R"(x {"action":"wait","wait_seconds":60,"reason":" 编译中 ","wake_patterns":[" error ","","  ","Finished"]} y)",
         ShellSuperviseDecision{A::Wait, 60, "编译中", {"error", "Finished"}}},
        {R"({"action":"kill","reason":"等待密码"})", ShellSuperviseDecision{A::Kill, 0, "等待密码", {}}},
        {R"({"action":{"detach":null}})", ShellSuperviseDecision{A::Detach, 0, "", {}}},
        {R"({"action":"Kill"})", std::nullopt},
        {R"({"wait_seconds":3})", std::nullopt},
        {R"({"action":"wait","wait_seconds":-1})", std::nullopt},
        {R"({"action":"wait","wait_seconds":2.5})", std::nullopt},
        {R"({"action":"wait","wake_patterns":[1]})", std::nullopt},
        {R"({"action":"wait","action":"kill"})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(AgentSupervise::parse_decision(c.text), c.want) << c.text;
        // A warning is logged exactly when there is no decision, so callers can rely on the parser
        // having reported the failure.
        EXPECT_EQ(log.lines().size(), c.want ? 0u : 1u) << c.text;
    }
}

TEST(RoleOutput, SuggestionLists) {
    // The two lengths sit on either side of the limit: 300 characters are still accepted, 301 are
    // dropped without harming the neighbouring entry.
    const std::string long_line(301, 'a');
    const std::string max_line(300, 'b');
    struct Case {
        std::string text;
        std::size_t max;
        std::vector<std::string> want;
    };
    // Leading blanks of a candidate survive and trailing ones go, blank entries and repeats
    // vanish, and max caps the result. An answer cut off in mid-string still yields its finished
    // entries: after "docker ps" the open "dock is discarded.
    const std::vector<Case> cases = {
        {R"({"suggest_list":["ls -la","  git status  ","ls -la","","\r\n"]})", 5, {"ls -la", "  git status"}},
        {R"({"suffix_list":["a","b","c"]})", 2, {"a", "b"}},
        {R"(```{"suggest_list":["docker ps","dock)", 5, {"docker ps"}},
        {R"({"suggest_list":["x\"y","z\u00e9)", 5, {"x\"y"}},
        {R"({"suggest_list":[")" + long_line + R"(",")" + max_line + R"("]})", 5, {max_line}},
        {R"({"suggest_list":["line1\nline2"]})", 5, {"line1\nline2"}},
        {R"({"suggest_list":["a"],"suggest_list":["b"]})", 5, {"a"}},  // unreadable object, the salvage reads the first
        {"no list at all", 5, {}},
        {R"({"suggest_list":"ls"})", 5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentSuggest::extract_list(c.text, c.max), c.want) << c.text;
    LogCapture log;
    // parse_list adds the warning to the extraction, with the raw answer cut at 400 characters
    // here, unlike the 600 of the audit.
    EXPECT_TRUE(AgentSuggest::parse_list(std::string(500, 'q'), 5).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "[ai] 候选解析失败 raw=" + std::string(400, 'q'));
    // The prefix reader needs no enclosing object, takes the keys to look for, and decodes
    // escapes. With no key found it returns nullopt, which is distinct from an empty list.
    EXPECT_EQ(json_util::parse_string_array_prefix(R"(x "suffix_list": ["a", "b\n"])", {"suggest_list", "suffix_list"}),
              (std::vector<std::string>{"a", "b\n"}));
    EXPECT_EQ(json_util::parse_string_array_prefix("nothing", {"suggest_list"}), std::nullopt);
}

TEST(Prompts, RenderAndLanguageBlocks) {
    struct Case {
        std::string tmpl;
        prompts::Vars vars;
        std::string want;
    };
    // Substituted text is itself open to later variables. In row four b goes first, turning the
    // template into {{a}}{{a}}, and a then gives 11; the self-referring row shows that this does
    // not loop.
    const std::vector<Case> cases = {
        {"a {{x}} b", {{"y", "1"}}, "a {{x}} b"},
        {"{{x}}-{{x}}", {{"x", "v"}}, "v-v"},
        {"{{a}}", {{"a", "{{b}}"}, {"b", "2"}}, "2"},
        {"{{b}}{{a}}", {{"b", "{{a}}"}, {"a", "1"}}, "11"},
        {"{{a}}", {{"a", "{{a}}"}}, "{{a}}"},
        {"{{ a }}", {{"a", "1"}}, "{{ a }}"},
    };
    for (const auto& c : cases) EXPECT_EQ(prompts::render(c.tmpl, c.vars), c.want) << c.tmpl;

    const std::string en = prompts::output_language_text(1);
    EXPECT_TRUE(en.starts_with("[输出语言]"));
    EXPECT_NE(en.find("English"), std::string::npos);
    EXPECT_EQ(en.find("{{"), std::string::npos);
    EXPECT_TRUE(prompts::output_language_fixed_text("日本語").starts_with("[输出语言] 本次输出语言已判定为日本語，所有给人看的文字一律用日本語书写，"));

    using kiln_core::Message;
    kiln_core::AssistantMessage said;
    said.content = {kiln_core::AssistantContent::text("[输出语言] assistant copy")};
    // Only the fourth message may be picked: the first lacks the exact marker, the second has it
    // but comes from the assistant, and the fifth is a later match.
    std::vector<Message> msgs = {Message::user("[输出] x"), Message(said), Message::user("hello"),
                                 Message::user("[输出语言] 用户块"), Message::user("[输出语言] later")};
    EXPECT_EQ(prompts::output_language_addon_text(msgs), "[输出语言] 用户块");
    EXPECT_EQ(prompts::output_language_addon_text({Message::user("x")}), std::nullopt);
    EXPECT_EQ(prompts::fold_user_prompt("S", "T"), "[上一版摘要]\nS\n\n[即将移出上下文的对话原文]\nT\n\n输出更新后的完整摘要。\n");
}

TEST(AiToolIds, BothWays) {
    int members = 0;
    // The ids have gaps, which show as empty names and are skipped, so the scan may run beyond
    // both ends of the used range.
    for (std::int16_t id = -1; id < 100; ++id) {
        auto name = AiToolId::as_str(id);
        if (name.empty()) continue;
        ++members;
        EXPECT_EQ(AiToolId::from_name(name), id) << name;
        std::string upper(name);
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        // Lookup must match the whole name, case included. A name that differed from another only
        // by one extra last character would fail here.
        for (const std::string& near : {upper, std::string(name.substr(0, name.size() - 1)), std::string(name) + "x",
                                        std::string(name) + " "}) {
            EXPECT_EQ(AiToolId::from_name(near), AiToolId::kNotBuiltIn) << near;
        }
    }
    // Adding or removing a built-in tool changes this total, so the number must be updated along
    // with the id table.
    EXPECT_EQ(members, 67);
    EXPECT_EQ(AiToolId::as_str(42), "task");
    EXPECT_EQ(AiToolId::as_str(75), "ftp_fs");
    EXPECT_EQ(AiToolId::as_str(22), "");
    EXPECT_EQ(AiToolId::as_str(5), "");
    EXPECT_EQ(AiToolId::from_name(""), AiToolId::kNotBuiltIn);
}

}  // namespace
}  // namespace velmora
