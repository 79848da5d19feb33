// The skill answer reader, the tool catalogue of the skill prompt, a
// suggestion whose token is already cancelled, and one supervision decision
// through its component against the scripted model peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/agent/ai_tool_id.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/flow/flow_agent_skill.hpp"
#include "ai/flow/flow_command_suggest.hpp"
#include "ai/flow/flow_shell_supervise.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_manager.hpp"
#include "core/api/result_model.hpp"
#include "support/async.hpp"
#include "support/chat_stream.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/model_peer.hpp"
#include "support/unary_answer.hpp"

namespace velmora {
namespace background_decide_test {

namespace ka = kiln_agent;
using njson = nlohmann::json;
using test::ModelPeer;
using test::Transcript;

// ---- the skill answer

TEST(SkillAnswer, ReadsTheObjectInsideFencesProseAndChineseKeys) {
    // A number for sort is clamped to 0 through 32767, so -3 gives 0 and 100000 gives 32767. A
    // string is trimmed and parsed without that clamp: "-5" stays -5, and "+40000", too large for
    // the field, falls back to 100 like text that is no number, a null or a missing key. Unknown
    // keys such as extra are ignored.
    struct Case {
        const char* answer;
        const char* name;
        const char* content;
        const char* description;
        std::int16_t sort;
    } cases[] = {
        {"```json\n{\"name\":\"N\",\"content\":\"c\"}\n```", "N", "c", "", 100},
        {"  ```\n{\"name\":\"N\",\"content\":\"c\",\"sort\":7}```  ", "N", "c", "", 7},
        {"Here you go: {\"name\":\"N\",\"content\":\"a {b} c\",\"description\":\"d\"} hope it helps", "N", "a {b} c", "d", 100},
        // An unclosed fence is searched whole.
        {"```json\n{\"name\":\"N\",\"content\":\"c\"}", "N", "c", "", 100},
        {"{\"名称\":\"备份\",\"内容\":\"步骤\",\"说明\":\"何时\",\"extra\":[1,2]}", "备份", "步骤", "何时", 100},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":250}", "N", "c", "", 250},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":-3}", "N", "c", "", 0},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":100000}", "N", "c", "", 32767},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":\" 12 \"}", "N", "c", "", 12},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":\"-5\"}", "N", "c", "", -5},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":\"+40000\"}", "N", "c", "", 100},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":\"abc\"}", "N", "c", "", 100},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":null}", "N", "c", "", 100},
    };
    for (const auto& c : cases) {
        auto skill = FlowAgentSkill::parse_skill(c.answer);
        EXPECT_EQ(skill.id, "") << c.answer;
        EXPECT_EQ(skill.name, c.name) << c.answer;
        EXPECT_EQ(skill.content, c.content) << c.answer;
        EXPECT_EQ(skill.description, c.description) << c.answer;
        EXPECT_EQ(skill.sort, c.sort) << c.answer;
    }
}

TEST(SkillAnswer, UnreadableAnswersAre40083WithTheReasonLogged) {
    // Long enough to pass the 600 characters the log keeps of the JSON. The head is 23 characters,
    // so the last case expects 577 times x and then the truncation mark.
    const std::string long_content(700, 'x');
    const std::string head = R"({"name":"N","content":")";
    // The cases fail at different steps: no brace, an opening brace never closed, a closing brace
    // before the opening one, then a field of the wrong type, missing or given twice. A Chinese
    // key and its English twin fill one field, so both together count as a duplicate.
    struct Case {
        std::string answer;
        std::string logged;  // the start of the logged reason
    } cases[] = {
        {"no braces at all", "no JSON object found in response raw=no braces at all"},
        {"{ \"name\": \"N\"", "JSON object in response is incomplete raw="},
        {"} x {", "invalid JSON boundaries in response raw=} x {"},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":1.5}", "invalid type for `sort`"},
        {"{\"name\":\"N\",\"content\":\"c\",\"sort\":true}", "invalid type for `sort`"},
        {"{\"name\":\"N\"}", "missing field `content`"},
        {"{\"content\":\"c\"}", "missing field `name`"},
        {"{\"name\":\"N\",\"名称\":\"M\",\"content\":\"c\"}", "duplicate field `name`"},
        {"{\"name\":\"N\",\"content\":\"c\",\"content\":\"d\"}", "duplicate field `content`"},
        {"{\"name\":7,\"content\":\"c\"}", "invalid type for `name`"},
        {"noise {\"name\":\"N\",\"content\":\"" + long_content + "\",\"sort\":[1]} end",
         "invalid type for `sort`: expected an integer, a string or null, found array | json=" + head +
             std::string(600 - head.size(), 'x') + "...(truncated) raw=noise " + head},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so a line logged for an earlier answer cannot satisfy
        // this one.
        test::LogCapture logs;
        // These failures all carry the same code, so only the log line tells the reasons apart.
        EXPECT_EQ(test::biz_code_of([&] { FlowAgentSkill::parse_skill(c.answer); }), 40083) << c.answer;
        bool found = false;
        for (const auto& line : logs.lines()) {
            if (line.find("[ai] 技能提炼结果解析失败: " + c.logged) != std::string::npos) found = true;
        }
        EXPECT_TRUE(found) << c.answer << "\n" << (logs.lines().empty() ? "" : logs.lines().back());
    }
}

// ---- the tool catalogue and the task registry

class NamedTool : public ToolBase {
public:
    NamedTool(std::int16_t id) : id_(id) {}
    std::int16_t tool_id() const override { return id_; }
    ka::DynamicTool as_kiln_tool(DonePushRef) const override {
        // Counts how often the tool is wrapped; a catalogue test reads it to see that a fixed
        // description is taken once and kept. The counter is mutable because this method is const.
        ++wraps;
        return ka::DynamicTool(std::string(wire_name()), describe(), ka::Value::parse(R"({"type":"object"})"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(ka::ToolOutput::text("ok"));
                               });
    }
    virtual std::string describe() const { return "does " + std::string(wire_name()) + "\nin two lines"; }
    mutable int wraps = 0;

private:
    std::int16_t id_;
};

// A tool whose description follows what the process has found out, as the
// script tool's names the runtimes found.
class VaryingTool final : public NamedTool {
public:
    VaryingTool() : NamedTool(62) {}
    // This answer makes the catalogue read the line from offered_description at each request, in
    // place of a text kept from wrapping the tool.
    bool description_varies() const override { return true; }
    std::string describe() const override { return description; }
    std::string offered_description() const override { return description; }
    std::string description = "no runtime found yet";
};

TEST(SkillCatalogue, ListsEveryRegisteredToolInOrderOrSaysThereIsNone) {
    auto manager = std::make_shared<ToolManager>();
    // The catalogue needs the tool manager alone, so the other collaborators can stay null.
    FlowAgentSkill flow(manager, nullptr, nullptr, nullptr);
    EXPECT_EQ(flow.build_tool_catalog(), "（当前无已注册 builtin 工具）");
    // The chat-history tool serves no domain of the discovery agent, and still shows.
    manager->register_tool(std::make_shared<NamedTool>(27));
    manager->register_tool(std::make_shared<NamedTool>(1));
    const std::string a(AiToolId::as_str(27)), b(AiToolId::as_str(1));
    // Registration order decides: 27 went in before 1, so sorting by id would swap the lines. The
    // line break inside a description is kept.
    EXPECT_EQ(flow.build_tool_catalog(), "- " + a + ": does " + a + "\nin two lines\n- " + b + ": does " + b + "\nin two lines");
}

TEST(SkillCatalogue, AVaryingToolsLineIsReadAgainForEachRequestAndTheRestStaysKept) {
    auto manager = std::make_shared<ToolManager>();
    FlowAgentSkill flow(manager, nullptr, nullptr, nullptr);
    // The varying tool is registered between two fixed ones, so its fresh line has to land in the
    // middle of kept text.
    auto first = std::make_shared<NamedTool>(27), last = std::make_shared<NamedTool>(18);
    auto varying = std::make_shared<VaryingTool>();
    manager->register_tool(first);
    manager->register_tool(varying);
    manager->register_tool(last);
    const std::string a(AiToolId::as_str(27)), v(AiToolId::as_str(62)), b(AiToolId::as_str(18));
    auto expected = [&](const std::string& now) {
        return "- " + a + ": does " + a + "\nin two lines\n- " + v + ": " + now + "\n- " + b + ": does " + b +
               "\nin two lines";
    };
    EXPECT_EQ(flow.build_tool_catalog(), expected("no runtime found yet"));
    varying->description = "deno and python found";
    EXPECT_EQ(flow.build_tool_catalog(), expected("deno and python found"));
    // The head each request sends carries the same line.
    for (bool bound : {false, true}) {
        EXPECT_EQ(flow.prompt_head(bound), FlowAgentSkill::user_prompt_head(bound, expected("deno and python found")));
    }
    varying->description = "node found";
    EXPECT_EQ(flow.prompt_head(true), FlowAgentSkill::user_prompt_head(true, expected("node found")));
    // The text was asked for five times, twice as a catalogue and three times as a prompt head,
    // yet each fixed tool was wrapped once: its line is kept after the first build.
    EXPECT_EQ(first->wraps, 1);
    EXPECT_EQ(last->wraps, 1);
    // Its line is read from the tool itself: no request wraps it.
    EXPECT_EQ(varying->wraps, 0);
}

TEST(SkillTasks, OneRunPerIdAndACancelFreesTheId) {
    FlowAgentSkill flow(std::make_shared<ToolManager>(), nullptr, nullptr, nullptr);
    // A blank id is refused as 40060, one already running as 40061, and cancelling an id that is
    // not running as 40062.
    EXPECT_EQ(test::biz_code_of([&] { flow.begin_task(" \t "); }), 40060);
    auto token = flow.begin_task("t");
    EXPECT_EQ(test::biz_code_of([&] { flow.begin_task("t"); }), 40061);
    // Ids are compared as given.
    EXPECT_EQ(test::biz_code_of([&] { flow.end_task(" t"); flow.begin_task(" t"); }), 0);
    // Copies share one registry, so a cancel through the copy finds the task begun on the original
    // and trips its token.
    FlowAgentSkill copy = flow;
    EXPECT_EQ(test::biz_code_of([&] { copy.cancel_task("t"); }), 0);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(test::biz_code_of([&] { flow.cancel_task("t"); }), 40062);
    auto again = flow.begin_task("t");
    // Ending frees the id without tripping the token, and a second end for the same id does
    // nothing.
    flow.end_task("t");
    flow.end_task("t");
    EXPECT_FALSE(again.is_cancelled());
    EXPECT_EQ(test::biz_code_of([&] { flow.cancel_task("t"); }), 40062);
}

// ---- suggestions

TEST(SuggestFlow, ATokenCancelledBeforeTheCallReadsNothing) {
    // No services at all: any read would fail differently.
    FlowCommandSuggest flow(nullptr, nullptr, nullptr);
    // Cancelled before suggest is called, so the flow must look at the token ahead of the null
    // services.
    CancelToken cancel;
    cancel.cancel();
    ReqCommandSuggest req;
    req.instruction = "search it";
    // run_async returns the coroutine's value, so the coroutine has finished before this statement
    // ends; the references captured here and the temporary lambda stay valid for its whole run.
    const int code = test::run_async([&]() -> boost::asio::awaitable<int> {
        try {
            co_await flow.suggest("p", req, 3, cancel, std::make_shared<SuggestLists>());
        } catch (const std::exception& e) {
            // A failure without a business error becomes -1 and a normal return 0, so neither can
            // pass for the expected 40002.
            const auto* biz = find_biz_error(e);
            co_return biz ? biz->code : -1;
        }
        co_return 0;
    }());
    EXPECT_EQ(code, 40002);
}

// ---- supervision

class ProcessTools final : public ShellProcessTools {
public:
    std::vector<ka::DynamicTool> build_tools() const override { return {}; }
};

class Process final : public ShellProcessView {
public:
    std::string output() const override {
        // Eighty numbered lines, more than the prompt carries, so a test can tell by line number
        // which part was kept.
        std::string out;
        for (int i = 1; i <= 80; ++i) out += "line " + std::to_string(i) + "\n";
        return out;
    }
    std::string summary_text() const override { return "状态: 运行中 pid=42 已运行 12s"; }
};

// Rows built here share the id p1 and point at the scripted peer, so sessions can differ in model
// while having the same row id.
entity::ai_provide::Model row_for(const ModelPeer& peer) {
    entity::ai_provide::Model row;
    row.id = "p1";
    row.provider = 0;
    row.url = peer.url();
    row.model = "m";
    row.key = "sk-1";
    return row;
}

// Member order matters: flow is initialised from sessions, so sessions must be declared before it,
// and peer, declared first, is destroyed last, after the flow and the sessions.
struct Supervised {
    ModelPeer peer;
    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    FlowShellSupervise flow{std::make_shared<AgentSupervise>(std::make_shared<ProcessTools>()), sessions};

    // A session whose model row is the peer's under `model`.
    void open(const std::string& req_id, const std::string& model = "m") {
        auto chat = std::make_shared<ReqChatContext>();
        chat->ai_chat_id = "chat-1";
        auto row = row_for(peer);
        row.model = model;
        // Stores the session under the request id, by which decide later finds the model row; a
        // run whose id was never stored is refused.
        sessions->insert(req_id, std::make_shared<ChatSessionCacheEntry>(
                                     "", 0, std::make_shared<SharedHistory>(), row, "item-1",
                                     std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, chat, ToolList{},
                                     CancellationToken{}));
    }
    std::shared_ptr<AiRunContext> run(const std::string& req_id, bool with_language) {
        std::vector<kiln_core::Message> addons;
        // A further addon beside the language one. The user message is compared exactly in a test
        // below, which shows that this text is not passed on in it.
        addons.push_back(kiln_core::Message::user("[参考资料] nothing"));
        if (with_language) addons.push_back(kiln_core::Message::user(prompts::output_language_text(1)));
        auto agent = ProvideFactory::build_agent_without_thinking(row_for(peer), "", {});
        return std::make_shared<AiRunContext>(AiRunContext::make(req_id, agent, "build the image", AiRunFlags{}, 10,
                                                                 std::make_shared<SharedHistory>(), 4, "chat-1", nullptr,
                                                                 std::move(addons), CancellationToken{}));
    }
    // The decision, or the failure's text.
    std::variant<ShellSuperviseDecision, std::string> decide(std::shared_ptr<AiRunContext> run) {
        // Made outside the coroutine: g++ 12 mishandles braced temporaries inside one.
        const Process view;
        // The same values are passed to build_user_prompt in the test that compares the message,
        // so change both together.
        const SuperviseRound round{3, "shell", 10};
        return test::run_async([&]() -> boost::asio::awaitable<std::variant<ShellSuperviseDecision, std::string>> {
            try {
                co_return co_await flow.decide(run, view, round);
            } catch (const std::exception& e) {
                co_return std::string(e.what());
            }
        }());
    }
};

TEST(SuperviseDecide, ChecksComeBeforeAnyModelCall) {
    Supervised s;
    // The calls break one precondition at a time: first there is no session r-gone, then r1 is
    // stored but the language addon is absent. The empty request list at the end shows that both
    // were refused before the model was asked.
    auto unknown = s.decide(s.run("r-gone", true));
    ASSERT_TRUE(std::holds_alternative<std::string>(unknown));
    EXPECT_NE(std::get<std::string>(unknown).find("unknown req_id: r-gone"), std::string::npos);
    s.open("r1");
    auto silent = s.decide(s.run("r1", false));
    ASSERT_TRUE(std::holds_alternative<std::string>(silent));
    EXPECT_NE(std::get<std::string>(silent).find("output language addon is missing"), std::string::npos);
    EXPECT_TRUE(s.peer.requests().empty());
}

TEST(SuperviseDecide, TheModelsDecisionOrItsAbsence) {
    Supervised s;
    s.open("r1");
    s.peer.script({test::unary_text("Let it run a bit longer, I think."),
                   test::unary_text("so: {\"action\":\"kill\",\"reason\":\" stuck \",\"wait_seconds\":0}")});
    auto prose = s.decide(s.run("r1", true));
    ASSERT_TRUE(std::holds_alternative<std::string>(prose));
    EXPECT_NE(std::get<std::string>(prose).find("supervise model returned no parseable decision"), std::string::npos);
    auto decided = s.decide(s.run("r1", true));
    // The get in the message is evaluated only if the assertion fails, when the variant does hold
    // the text; on a decision it would throw.
    ASSERT_TRUE(std::holds_alternative<ShellSuperviseDecision>(decided)) << std::get<std::string>(decided);
    EXPECT_EQ(std::get<ShellSuperviseDecision>(decided).action, ShellSuperviseAction::Kill);
    EXPECT_EQ(std::get<ShellSuperviseDecision>(decided).reason, "stuck");

    // No scene stored: no goal, and the call went on. The message is the language block, a blank line, the prompt.
    ASSERT_EQ(s.peer.requests().size(), 2u);
    auto body = njson::parse(s.peer.requests()[1].body);
    // A missing stream member reads as false, so an absent flag and an explicit false both count
    // as a call without streaming.
    EXPECT_NE(body.value("stream", false), true);
    std::string user;
    // Content may be a plain string or a list of parts; both are joined into one text, so the
    // comparison does not depend on how the client splits the message.
    for (const auto& m : body["messages"]) {
        if (m["role"] != "user") continue;
        if (m["content"].is_string()) user += m["content"].get<std::string>();
        else
            for (const auto& part : m["content"]) user += part.value("text", "");
    }
    const Process view;
    const std::string question = AgentSupervise::build_user_prompt(view, "shell", 3, 10, 60, "build the image", std::nullopt);
    EXPECT_EQ(user, prompts::output_language_text(1) + "\n\n" + question);
    EXPECT_EQ(question.find("line 20\n"), std::string::npos);
    EXPECT_NE(question.find("line 80"), std::string::npos);
}

TEST(SuperviseDecide, EachDecisionUsesItsSessionsRowAsItReadsNow) {
    Supervised s;
    s.peer.script({test::unary_text(R"({"action":"wait","wait_seconds":5,"reason":"compiling"})")});
    // Sessions of one row id whose rows differ, in turns: the agent kept for one never answers the other.
    s.open("r1", "m");
    s.open("r2", "m2");
    // The sessions alternate because both rows have the id p1. An agent kept by id alone would
    // send m on the second call too, and one replaced only once would miss the switch back.
    for (const char* req : {"r1", "r2", "r1", "r2"}) {
        auto decided = s.decide(s.run(req, true));
        ASSERT_TRUE(std::holds_alternative<ShellSuperviseDecision>(decided)) << std::get<std::string>(decided);
    }
    std::vector<std::string> models;
    for (const auto& r : s.peer.requests()) models.push_back(njson::parse(r.body).value("model", ""));
    EXPECT_EQ(models, (std::vector<std::string>{"m", "m2", "m", "m2"}));
}

}  // namespace
}  // namespace velmora
