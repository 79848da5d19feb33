// The run state machine and invalid-call recovery as tables of step
// sequences: each operation's answer is shown as one line and compared.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "kiln/agent/run.hpp"

namespace velmora::kiln_agent {
namespace agent_run_test {

using kiln_core::AssistantContent;
using kiln_core::FinishReason;

// Drives an AgentRun by hand, with no model called and no tool executed. Small builders make model
// turns and tool results, the Op closures feed them to the run, and the show overloads flatten
// each answer into one line that is compared with the expected text. A table case starts a fresh
// run, applies its optional setup and performs its ops in order on that one run, so a later step
// sees the state the earlier ones left. The other tests hold a run directly to look at history,
// usage, completion-call records and the streamed entry points, or check the error and message
// builders without a run.
AssistantContent text(std::string s) { return AssistantContent::text(std::move(s)); }
// The arguments are written as JSON text and parsed here. A case that does not care about them
// gets an empty object, which counts as missing its required fields if the call goes to an output
// tool with a schema.
AssistantContent call(std::string id, std::string name, std::string args = "{}") {
    return AssistantContent::tool_call(id, name, Value::parse(args));
}
AssistantContent reasoning(std::string s) { return kiln_core::Reasoning::make(s); }

// By default the turn offers a, b and c but allows only a and b. So c is a name the model was
// shown yet may not call, while zz is in neither set; both are rejected, and the error text lists
// the two sets separately. The usage is fixed at 10 input and 2 output tokens a turn, which the
// totals in the history test build on.
ModelTurn turn(std::vector<AssistantContent> choice, NameSet allowed = {"a", "b"},
               FinishReason::Kind finish = FinishReason::Kind::Stop) {
    ModelTurn t;
    t.choice = std::move(choice);
    t.finish_reason = FinishReason::of(finish);
    t.usage.input_tokens = 10;
    t.usage.output_tokens = 2;
    t.available_tools = {"a", "b", "c"};
    t.allowed_tools = std::move(allowed);
    return t;
}

// The result carries tool name a whatever call it answers. The table feeds result("c2") for a call
// of tool b and expects it to be accepted, so the run matches results to calls by id and not by
// name.
kiln_core::UserContent result(std::string id, std::string out = "ok") {
    return tool_result_message(kiln_core::ToolCallId::from(id), std::nullopt, "a", std::move(out));
}

// The error alternative is tested first, because std::get on an outcome that holds an error would
// throw bad_variant_access instead of giving a line to compare.
std::string show(const Outcome<AgentRunStep>& o) {
    if (auto* e = std::get_if<PromptError>(&o)) return std::string("error: ") + e->what();
    const auto& s = std::get<AgentRunStep>(o).step;
    if (auto* m = std::get_if<AgentRunStep::CallModel>(&s)) return "CallModel " + std::to_string(m->turn);
    if (auto* t = std::get_if<AgentRunStep::CallTools>(&s)) {
        std::string out = "CallTools";
        for (const auto& p : t->calls) {
            out += " " + p.tool_call.id.str() + ":" + p.tool_call.function.name;
            // A prefilled result means the call was already answered while invalid calls were
            // being resolved. It is shown as id:name=text, for example x1:zz=no zz, so a case can
            // tell it from a call still to be executed, shown as c1:a. The first content part must
            // be text, or std::get throws.
            if (p.prefilled_result) {
                const auto& r = std::get<kiln_core::ToolResult>(*p.prefilled_result);
                out += "=" + std::get<kiln_core::Text>(r.content[0]).text;
            }
        }
        return out;
    }
    // The two other kinds of step have returned by now, so this one has to be Complete; std::get
    // throws if it is not, which fails the test.
    const auto& r = std::get<AgentRunStep::Complete>(s).response;
    return "Complete " + r.output + " calls=" + std::to_string(r.output_tool_calls);
}
std::string show(const Outcome<TurnResolution>& o) {
    if (auto* e = std::get_if<PromptError>(&o)) return std::string("error: ") + e->what();
    const auto& v = std::get<TurnResolution>(o).value;
    if (auto* a = std::get_if<TurnResolution::Accepted>(&v)) return a->modified ? "Accepted modified" : "Accepted";
    // The tool name is shown because one turn may hold several invalid calls that come up one
    // after another: resolving zz can lead to a second answer "Invalid yy".
    if (auto* i = std::get_if<TurnResolution::InvalidToolCall>(&v)) return "Invalid " + i->context.tool_name;
    // Whatever is left is shown as Reprompt without a further check, so an alternative added to
    // TurnResolution needs its own line above this one.
    return "Reprompt";
}
std::string show(const Outcome<Done>& o) {
    if (auto* e = std::get_if<PromptError>(&o)) return std::string("error: ") + e->what();
    return "ok";
}
// Takes the outcomes whose value needs no detail. Overload resolution prefers the non-template
// functions above when both match exactly, so steps and resolutions keep their fuller text and do
// not end up as a bare "ok".
template <class T>
std::string show(const Outcome<T>& o) {
    if (auto* e = std::get_if<PromptError>(&o)) return std::string("error: ") + e->what();
    return "ok";
}

// Common start of the answers to a call the run does not accept in its present state. The cases
// append only the part that names the broken rule.
const std::string kViolation = "error: PromptCancelled: agent run driver protocol violation: ";

// Pairs one operation with the line it must produce. The run is a parameter of the closure and not
// a capture, so the whole table can be built before any run exists.
struct Op {
    std::function<std::string(AgentRun&)> run;
    std::string expected;
};
Op next(std::string want) { return {[](AgentRun& r) { return show(r.next_step()); }, std::move(want)}; }
// The turn is captured by value because the parameter is gone once this function returns, long
// before the op runs. The same holds for the builders below.
Op respond(ModelTurn t, std::string want) {
    return {[t](AgentRun& r) { return show(r.model_response(t)); }, std::move(want)};
}
Op resolve(InvalidToolCallAction a, std::string want) {
    return {[a](AgentRun& r) { return show(r.resolve_invalid_tool_call(a)); }, std::move(want)};
}
Op ignore(std::string want) { return {[](AgentRun& r) { return show(r.ignore_invalid_tool_call()); }, std::move(want)}; }
Op results(std::vector<kiln_core::UserContent> rs, std::string want) {
    return {[rs](AgentRun& r) { return show(r.tool_results(rs)); }, std::move(want)};
}
Op retry(std::optional<std::string> fb, std::string want) {
    return {[fb](AgentRun& r) { return show(r.retry_model_turn(fb)); }, std::move(want)};
}
// Looks at the newest message of the history instead of advancing the run, to check what the model
// will be told next. That message must come from the user side, or std::get throws. Plain text is
// shown as it is; a tool result is shown with the id it answers, so feedback to call x1 reads "x1:
// use a".
Op last_user_text(std::string want) {
    return {[](AgentRun& r) {
                const auto& m = std::get<kiln_core::UserMessage>(r.messages().back());
                if (auto* t = std::get_if<kiln_core::Text>(&m.content[0])) return t->text;
                const auto& tr = std::get<kiln_core::ToolResult>(m.content[0]);
                return tr.call.str() + ": " + std::get<kiln_core::Text>(tr.content[0]).text;
            },
            std::move(want)};
}

// The setup may be left empty as {}. The loop tests it before the call, since calling an empty
// std::function throws.
struct Case {
    std::string name;
    std::function<void(AgentRun&)> setup;
    std::vector<Op> ops;
};

// One output re-prompt is allowed within three turns, so the re-prompt budget runs out before the
// turn limit does. Traced for a schema that needs a and b: {"a":1} on turn 1 is sent back for the
// missing b, and {"a":2} on turn 2 finds the budget spent and is taken as the final answer
// although b is still missing.
void configure_output(AgentRun& r) {
    r.output_tool = "final_result";
    r.output_schema = Value::parse(R"({"type":"object","required":["a","b"]})");
    r.max_output_reprompts = 1;
    r.max_turns = 3;
}

// A case without setup runs under the default limits, and these show in the answers: the turn
// limit is 1, as a single tool turn followed by next_step ends in "reached max turns limit: 1",
// and there is no budget for retrying an invalid call. Cases that need a second model turn
// therefore raise max_turns first.
TEST(AgentRun, step_sequences) {
    // Start of the error for a turn without usable text or calls. It is given when the finish
    // reason explains the silence, as Length and ContentFilter do, each with its own hint. The
    // same empty text with a normal Stop is no error and completes with an empty output.
    const std::string no_answer = "error: CompletionError: ResponseError: the model produced no answer and stopped with finish_reason=";
    // Two kinds of error differ in what may follow. A call out of order is refused and leaves the
    // run where it was, so the right call still works afterwards; wrong tool results are refused
    // as a whole, and the pending calls can be answered again. An error of the run itself, such as
    // the turn limit, an empty result list or an unresolved unknown tool, is final, and a later
    // next_step says that the run already failed. Asking next_step again for CallTools or Complete
    // repeats the same step.
    const std::vector<Case> cases = {
        {"no turns at all", [](AgentRun& r) { r.max_turns = 0; }, {next("error: MaxTurnsError: reached max turns limit: 0")}},
        {"text answer", {}, {next("CallModel 1"), respond(turn({text("hi "), text("there")}), "Accepted"), next("Complete hi there calls=0"),
                             next("Complete hi there calls=0")}},
        {"one turn asks for tools",
         {},
         {next("CallModel 1"), respond(turn({call("c1", "a")}), "Accepted"), next("CallTools c1:a"), next("CallTools c1:a"),
          results({result("c1")}, "ok"), next("error: MaxTurnsError: reached max turns limit: 1")}},
        {"calls out of order",
         {},
         {next("CallModel 1"), next(kViolation + "next_step called while a model response is pending; feed it via model_response first"),
          results({result("c1")}, kViolation + "tool_results called without a pending CallTools step"),
          retry(std::nullopt, kViolation + "retry_model_turn called without an accepted turn awaiting advancement"),
          respond(turn({text("x")}), "Accepted"),
          respond(turn({text("x")}), kViolation + "model_response called without a pending CallModel step"),
          resolve(InvalidToolCallAction::skip("s"), kViolation + "resolve_invalid_tool_call called without a pending invalid tool call"),
          next("Complete x calls=0")}},
        {"misdriven run stays failed",
         [](AgentRun& r) { r.max_turns = 0; },
         {next("error: MaxTurnsError: reached max turns limit: 0"),
          next(kViolation + "next_step called after the run already failed or was misdriven")}},
        {"no answer, stopped by length",
         {},
         {next("CallModel 1"), respond(turn({text("")}, {}, FinishReason::Kind::Length), "Accepted"),
          next(no_answer + "Length; the turn ran out of output budget before producing one — raise max_tokens for this request")}},
        {"no answer, filtered",
         {},
         {next("CallModel 1"), respond(turn({reasoning("hm")}, {}, FinishReason::Kind::ContentFilter), "Accepted"),
          next(no_answer + "ContentFilter; the provider filtered the response — the content, not the budget, is what it objected to")}},
        {"no answer, stopped normally", {}, {next("CallModel 1"), respond(turn({text("")}), "Accepted"), next("Complete  calls=0")}},
        {"results fed wrong, then right",
         [](AgentRun& r) { r.max_turns = 2; },
         {next("CallModel 1"), respond(turn({call("c1", "a"), call("c2", "b")}), "Accepted"), next("CallTools c1:a c2:b"),
          results({result("c1"), result("c1")},
                  kViolation + "tool_results received a result for unknown or already-answered tool call id `c1`"),
          results({result("c2")}, kViolation + "tool_results left pending tool call id(s) unanswered: [\"c1\"]"),
          results({kiln_core::UserContent::text("x")}, kViolation + "tool_results received content that is not a tool result"),
          results({result("c2"), result("c1")}, "ok"), next("CallModel 2")}},
        {"no results at all",
         {},
         {next("CallModel 1"), respond(turn({call("c1", "a")}), "Accepted"), next("CallTools c1:a"),
          results({}, "error: PromptCancelled: tool execution produced no tool results"),
          next(kViolation + "next_step called after the run already failed or was misdriven")}},
        {"output tool missing fields, re-prompted once",
         configure_output,
         {next("CallModel 1"), respond(turn({call("o1", "final_result", R"({"a":1})")}, {"final_result"}), "Accepted"),
          next("CallModel 2"),
          last_user_text("o1: The `final_result` arguments were missing required field(s): b. Call `final_result` again with every required field."),
          respond(turn({call("o2", "final_result", R"({"a":2})")}, {"final_result"}), "Accepted"),
          next("Complete {\"a\":2} calls=1")}},
        {"output tool called twice",
         configure_output,
         {next("CallModel 1"),
          respond(turn({call("o1", "final_result", R"({"a":1,"b":2})"), call("o2", "final_result", R"({"a":3})")}, {"final_result"}),
                  "Accepted"),
          next("Complete {\"a\":1,\"b\":2} calls=2")}},
        {"plain text instead of the output tool",
         configure_output,
         {next("CallModel 1"), respond(turn({text("nope")}), "Accepted"), next("CallModel 2"),
          last_user_text("Provide your final answer by calling the `final_result` tool with the structured result as its arguments, not as plain text."),
          respond(turn({text("still no")}), "Accepted"), next("Complete still no calls=0")}},
        {"text that satisfies the schema", configure_output,
         {next("CallModel 1"), respond(turn({text(" {\"a\":1,\"b\":2} ")}), "Accepted"), next("Complete  {\"a\":1,\"b\":2}  calls=0")}},
        {"two skipped invalid calls answer the valid one too",
         {},
         {next("CallModel 1"), respond(turn({call("x1", "zz"), call("c1", "a"), call("x2", "yy")}), "Invalid zz"),
          resolve(InvalidToolCallAction::skip("no zz"), "Invalid yy"), resolve(InvalidToolCallAction::skip("no yy"), "Accepted modified"),
          next("CallTools x1:zz=no zz c1:a=" + std::string(kNotExecutedText) + " x2:yy=no yy")}},
        {"redirect to an allowed tool",
         {},
         {next("CallModel 1"), respond(turn({call("x1", "zz", R"({"q":1})")}), "Invalid zz"),
          resolve(InvalidToolCallAction::redirect("b"), "Accepted modified"), next("CallTools x1:b")}},
        {"redirect to another invalid name",
         {},
         {next("CallModel 1"), respond(turn({call("x1", "zz")}), "Invalid zz"),
          resolve(InvalidToolCallAction::redirect("c"),
                  "error: UnknownToolCall: model attempted to call unknown or disallowed tool `c`. Available tools: [\"a\", \"b\", \"c\"]. "
                  "Allowed tools for this turn: [\"a\", \"b\"]"),
          next(kViolation + "next_step called after the run already failed or was misdriven")}},
        {"retry without budget",
         {},
         {next("CallModel 1"), respond(turn({call("x1", "zz")}), "Invalid zz"),
          resolve(InvalidToolCallAction::retry("use a"),
                  "error: UnknownToolCall: model attempted to call unknown or disallowed tool `zz`. Available tools: [\"a\", \"b\", \"c\"]. "
                  "Allowed tools for this turn: [\"a\", \"b\"]")}},
        {"retry within budget, once",
         [](AgentRun& r) {
             // With a budget of 1, the first zz is rolled back and the model asked again, and the
             // second zz finds the budget spent and becomes the UnknownToolCall error. The budget
             // counts over the run and does not start anew with turn 2.
             r.max_invalid_tool_call_retries = 1;
             // Leaves room for the second model turn, so that the retry budget and not the turn
             // limit decides the outcome.
             r.max_turns = 3;
         },
         {next("CallModel 1"), respond(turn({call("x1", "zz"), call("c1", "a")}), "Invalid zz"),
          next(kViolation + "next_step called while an invalid tool-call resolution is pending; answer it via resolve_invalid_tool_call first"),
          resolve(InvalidToolCallAction::retry("use a"), "Reprompt"), last_user_text("x1: use a"), next("CallModel 2"),
          respond(turn({call("x2", "zz")}), "Invalid zz"),
          resolve(InvalidToolCallAction::retry("again"),
                  "error: UnknownToolCall: model attempted to call unknown or disallowed tool `zz`. Available tools: [\"a\", \"b\", \"c\"]. "
                  "Allowed tools for this turn: [\"a\", \"b\"]")}},
        {"ignore the only call", {}, {next("CallModel 1"), respond(turn({call("x1", "zz")}), "Invalid zz"), ignore("Accepted"),
                                      next("Complete  calls=0")}},
        {"ignore without a pending call",
         {},
         {next("CallModel 1"), respond(turn({text("t")}), "Accepted"),
          ignore(kViolation + "ignore_invalid_tool_call called without a pending invalid tool call")}},
        {"skip under tool choice none",
         [](AgentRun& r) { r.tool_choice = ToolChoice{ToolChoice::Kind::None, {}}; },
         {next("CallModel 1"), respond(turn({call("x1", "zz")}, {}), "Invalid zz"),
          resolve(InvalidToolCallAction::skip("s"),
                  "error: UnknownToolCall: model attempted to call unknown or disallowed tool `zz`. Available tools: [\"a\", \"b\", \"c\"]. "
                  "Allowed tools for this turn: []")}},
        {"cancel and fail", {}, {next("CallModel 1"), respond(turn({call("x1", "zz")}), "Invalid zz"),
                                 resolve(InvalidToolCallAction::cancel("stop"), "error: PromptCancelled: stop")}},
        {"retry a tool-bearing turn",
         {},
         {next("CallModel 1"), respond(turn({call("c1", "a")}), "Accepted"),
          retry("again", "error: PromptCancelled: model-turn retry does not support tool-bearing model turns; use tool-call hooks instead")}},
        {"retry a text turn with and without feedback",
         [](AgentRun& r) { r.max_turns = 3; },
         {next("CallModel 1"), respond(turn({text("")}), "Accepted"), retry(std::nullopt, "ok"), next("CallModel 2"),
          respond(turn({text("meh")}), "Accepted"), retry("be brief", "ok"), last_user_text("be brief"), next("CallModel 3")}},
    };
    for (const auto& c : cases) {
        // A new run for each case keeps a failed or half-finished sequence from reaching the next
        // one.
        AgentRun run(Message::user("go"));
        if (c.setup) c.setup(run);
        for (std::size_t i = 0; i < c.ops.size(); ++i) {
            // EXPECT lets the remaining steps go on after a mismatch. As they share the run, one
            // wrong transition can make the later ones differ too, so the lowest step number
            // reported, counted from 0, is the one to look at.
            EXPECT_EQ(c.ops[i].run(run), c.ops[i].expected) << c.name << ", step " << i;
        }
    }
}

TEST(AgentRun, history_usage_and_records) {
    AgentRun run = AgentRun(Message::user("now")).with_history({Message::user("before")});
    run.max_turns = 2;
    // The outcome is kept in a named variable because m below refers into it; taken from the
    // temporary, the reference would dangle after this statement.
    auto s = run.next_step();
    const auto& m = std::get<AgentRunStep::CallModel>(std::get<AgentRunStep>(s).step);
    // The history handed to the model leaves out the current prompt: the one entry is "before",
    // and "now" travels separately as the prompt.
    EXPECT_EQ(m.chat_history.size(), 1u);
    EXPECT_EQ(m.prompt.rag_text(), "now");
    run.model_response(turn({call("c1", "a")}));
    // Hands out the CallTools step. Without it the run would refuse the results that follow, since
    // tool_results needs such a step pending.
    run.next_step();
    run.tool_results({result("c1")});
    run.next_step();
    run.model_response(turn({text("done")}));
    auto done = run.next_step();
    const auto& r = std::get<AgentRunStep::Complete>(std::get<AgentRunStep>(done).step).response;
    // Two turns of 10 input tokens each add up to 20.
    EXPECT_EQ(r.usage.input_tokens, 20u);
    ASSERT_EQ(r.completion_calls.size(), 2u);
    // The records are numbered from 0, so the second model call has seq 1.
    EXPECT_EQ(r.completion_calls[1].seq, 1u);
    // prompt, assistant call, tool result, assistant text: the run's own messages only
    EXPECT_EQ(r.messages->size(), 4u);
    // The cancel error carries the whole conversation: the one message of earlier history plus the
    // run's own four make 5.
    EXPECT_EQ(run.cancel_error("x").chat_history().size(), 5u);
}

TEST(AgentRun, streamed_entry_points_refuse_misuse) {
    AgentRun run(Message::user("go"));
    // No next_step has been called yet, so no model call is pending and both streamed entry points
    // have nothing to attach to. The refusals leave the run usable, as the next_step below shows.
    EXPECT_EQ(show(run.streamed_turn({})), kViolation + "streamed_turn called without a pending CallModel step");
    EXPECT_EQ(show(run.record_streamed_completion_call({}, {}, std::nullopt, Value())),
              kViolation + "record_streamed_completion_call called without a pending or rolled-back CallModel step");
    run.next_step();
    EXPECT_EQ(show(run.record_streamed_completion_call({}, {}, std::nullopt, Value())), "ok");
    // The first record was accepted without ending the turn. A second one for the same turn is
    // refused, which keeps one record for one model call.
    EXPECT_EQ(show(run.record_streamed_completion_call({}, {}, std::nullopt, Value())),
              kViolation + "record_streamed_completion_call called twice for the same model turn");
    // Once the record was made separately, the turn has to come in through streamed_turn; the
    // entry point for whole answers no longer takes it.
    EXPECT_EQ(show(run.model_response(turn({text("x")}))),
              kViolation + "model_response called after record_streamed_completion_call for the same turn; feed streamed turns via streamed_turn");
    // Only the content and the allowed tools are filled in, so the error lists no available tools.
    // Unlike model_response, which hands out an invalid call to be resolved, streamed_turn answers
    // the unknown name with the final error at once.
    StreamedTurn t;
    t.content = {call("x", "zz")};
    t.allowed_tools = {"a"};
    EXPECT_EQ(show(run.streamed_turn(t)),
              "error: UnknownToolCall: model attempted to call unknown or disallowed tool `zz`. Available tools: []. Allowed tools for this turn: [\"a\"]");
    EXPECT_EQ(run.completion_calls().size(), 1u);  // recorded once, not again by streamed_turn
}

TEST(RunResults, texts_and_builders) {
    // what() returns a C string, and EXPECT_EQ on two of those would compare pointers, hence the
    // std::string around it. An empty reason still leaves the prefix with its colon and space.
    EXPECT_EQ(std::string(PromptError::prompt_cancelled({}, "").what()), "PromptCancelled: ");
    EXPECT_EQ(std::string(PromptError::unknown_tool_call("x", {"a"}, {}, {}).what()),
              "UnknownToolCall: model attempted to call unknown or disallowed tool `x`. Available tools: [\"a\"]. Allowed tools for this turn: []");
    // Wrapping puts the outer kind in front and keeps the inner text whole, so the message reads
    // from the outermost layer inwards.
    StreamingError se(PromptError::max_turns(5, {}, Message::user("p")));
    EXPECT_EQ(std::string(se.what()), "PromptError: MaxTurnsError: reached max turns limit: 5");
    // A turn limit has no provider answer behind it, so there is no body to give; the HTTP error
    // below keeps its body through the wrapping.
    EXPECT_FALSE(PromptError::max_turns(1, {}, Message::user("p")).provider_response_body());
    auto body = PromptError::completion(CompletionError::from_http_response(200, "{\"e\":1}"));
    EXPECT_EQ(body.provider_response_body(), "{\"e\":1}");

    EXPECT_EQ(PromptResponse::make("x", {}).content.size(), 1u);
    // The texts are joined with nothing between them, and the tool call in the middle is left out.
    EXPECT_EQ(assistant_text_from_choice({text("a"), call("c", "t"), text("b")}), "ab");
    // No call in this choice has the id c, so there is nothing to answer and no message is made.
    EXPECT_FALSE(invalid_tool_retry_user_message({text("a")}, kiln_core::ToolCallId::from("c"), "d"));
    // The message answers all three calls and not just the bad one, in the order of the calls: c2
    // at index 1 gets the feedback, and c3 at index 2 is told that it was not executed. A chat API
    // expects a result for each call id of the assistant message it follows.
    auto msg = invalid_tool_retry_user_message({call("c1", "a"), call("c2", "zz"), call("c3", "b")},
                                               kiln_core::ToolCallId::from("c2"), "bad");
    ASSERT_TRUE(msg);
    const auto& user = std::get<kiln_core::UserMessage>(*msg);
    ASSERT_EQ(user.content.size(), 3u);
    EXPECT_EQ(std::get<kiln_core::Text>(std::get<kiln_core::ToolResult>(user.content[1]).content[0]).text, "bad");
    EXPECT_EQ(std::get<kiln_core::Text>(std::get<kiln_core::ToolResult>(user.content[2]).content[0]).text, kNotExecutedText);
}

}  // namespace
}  // namespace velmora::kiln_agent
