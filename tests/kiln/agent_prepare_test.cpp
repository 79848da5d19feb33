// Request preparation: allowed-name sets and their refusals, output-tool
// naming and mechanisms, the Prompted instruction, and patch merging.
#include <gtest/gtest.h>

#include "agent_support.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_agent::test {
namespace agent_prepare_test {

// Checks what goes into a model request before it is sent, first through the pure helpers and then
// through a full preparation against a running tool server. The helpers turn the advertised tools
// and the tool choice into a set of permitted names or a refusal text. Preparation builds on the
// same rules: it narrows the tools by the patch, chooses how the output schema reaches the model,
// and merges the extra parameters. Refusals are compared as complete strings, so a change of
// wording there has to be made here too. The merge test covers how the patches of two hooks
// combine before they get that far.
ToolChoice specific(std::vector<std::string> names) { return ToolChoice{ToolChoice::Kind::Specific, std::move(names)}; }
ToolChoice kind(ToolChoice::Kind k) { return ToolChoice{k, {}}; }

// Flattens both outcomes to one string so a table row can expect either; an empty set prints as
// "{}" and cannot be mistaken for a refusal.
std::string show(const std::variant<NameSet, std::string>& r) {
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    std::string out;
    for (const auto& n : std::get<NameSet>(r)) out += (out.empty() ? "" : ",") + n;
    return "{" + out + "}";
}

// Starts with a space because it is appended directly to a refusal. It is expected only where an
// allow-list had narrowed the tools.
const std::string kHint =
    " A per-turn `active_tools` allow-list narrowed the advertised tools this turn; set a compatible `tool_choice` in the "
    "same `RequestPatch`, or widen `active_tools`.";

TEST(AgentPrepare, allowed_names_for_each_choice) {
    struct Case {
        NameSet available;
        std::optional<ToolChoice> choice;
        std::optional<std::string> output;
        // The names before narrowing, or nullopt when no allow-list applied. It changes the
        // refusal text, never which names are allowed.
        std::optional<NameSet> unnarrowed;
        std::string expected;
    };
    // An output tool makes Required acceptable with no real tools, yet the result is still "{}":
    // its name is not added to the set there. Specific may name it and then gets it back. A
    // refusal lists just the missing names, so asking for zz and a reports only zz, and the
    // advertised list then includes the output tool.
    const std::vector<Case> cases = {
        {{"a", "b"}, std::nullopt, std::nullopt, std::nullopt, "{a,b}"},
        {{}, kind(ToolChoice::Kind::Auto), std::nullopt, std::nullopt, "{}"},
        {{"a"}, kind(ToolChoice::Kind::None), std::nullopt, std::nullopt, "{}"},
        {{"a"}, kind(ToolChoice::Kind::Required), std::nullopt, std::nullopt, "{a}"},
        {{}, kind(ToolChoice::Kind::Required), std::string("final_result"), std::nullopt, "{}"},
        {{}, kind(ToolChoice::Kind::Required), std::nullopt, std::nullopt,
         "error: ToolChoice::Required forces the model to call a tool, but no tools are advertised this turn."},
        {{}, kind(ToolChoice::Kind::Required), std::nullopt, NameSet{"a"},
         "error: ToolChoice::Required forces the model to call a tool, but no tools are advertised this turn." + kHint},
        {{"a"}, specific({}), std::nullopt, std::nullopt, "error: ToolChoice::Specific requires at least one function name"},
        {{"a", "b"}, specific({"b"}), std::nullopt, std::nullopt, "{b}"},
        {{"a"}, specific({"final_result"}), std::string("final_result"), std::nullopt, "{final_result}"},
        {{"a"}, specific({"zz", "a"}), std::string("final_result"), std::nullopt,
         "error: ToolChoice::Specific requested tool names not advertised this turn: [\"zz\"]. Advertised: [\"a\", \"final_result\"]."},
        {{"a"}, specific({"b"}), std::nullopt, NameSet{"a", "b"},
         "error: ToolChoice::Specific requested tool names not advertised this turn: [\"b\"]. Advertised: [\"a\"]." + kHint},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(show(allowed_tool_names_for_choice(c.available, c.choice, c.output, c.unnarrowed)), c.expected) << i;
    }
    EXPECT_EQ(pick_output_tool_name({"a"}), "final_result");
    // Suffixes count up from 1 until a name is free: final_result and final_result_1 are taken, so
    // the answer is final_result_2.
    EXPECT_EQ(pick_output_tool_name({"final_result", "final_result_1"}), "final_result_2");
    EXPECT_TRUE(output_tool_callable(std::nullopt, "x"));
    EXPECT_FALSE(output_tool_callable(kind(ToolChoice::Kind::None), "x"));
    // With Specific the output tool is callable only if it is named; here the choice names a
    // alone.
    EXPECT_FALSE(output_tool_callable(specific({"a"}), "x"));
}

// Holds one preparation's inputs. A test changes config after construction and then calls prepare,
// which can be repeated on the same server.
struct Prep {
    std::shared_ptr<ToolLog> log = std::make_shared<ToolLog>();
    ModelHandle model = std::make_shared<ModelDriver>(ModelDriver{std::nullopt, false, "m", nullptr});
    ToolServerHandle server;
    AgentConfig config;

    explicit Prep(std::vector<std::string> tools) {
        ToolServer s;
        for (const auto& t : tools) s.dynamic_tool(test_tool(t, log));
        // run() consumes the ToolServer and leaves only the handle, so the tools are registered
        // before this line.
        server = std::move(s).run();
        config.model = model;
    }
    // The request or the refusal text.
    std::variant<PreparedCompletionRequest, std::string> prepare(std::optional<RequestPatch> patch = std::nullopt,
                                                                 std::optional<std::string> pinned = std::nullopt) {
        // The lambda captures by reference and its closure is a temporary. Both stay valid because
        // run_async finishes the coroutine within this full expression.
        return velmora::test::run_async([&]() -> asio::awaitable<std::variant<PreparedCompletionRequest, std::string>> {
            std::optional<std::string> refused;
            try {
                co_return co_await build_prepared_completion_request(config, server, model, Message::user("hi"), {}, pinned,
                                                                      patch);
            } catch (const CompletionError& e) {
                refused = e.payload_text();
            }
            // Reached only after a CompletionError, so refused is set here. Other exceptions pass
            // through to the test.
            co_return *refused;
        }());
    }
};

std::string refusal(const std::variant<PreparedCompletionRequest, std::string>& r) {
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    // Gives a readable mismatch when a refusal was expected but the request was built, where
    // std::get would throw.
    return "prepared";
}

TEST(AgentPrepare, tool_mechanisms_and_refusals) {
    const Value schema = Value::parse(R"({"required":["a"],"type":"object"})");
    {
        // Two real tools occupy the first candidate names, so the output tool becomes
        // final_result_2. It is added at the back as the fourth tool, and the schema travels in
        // it, not in the request's output_schema.
        Prep p({"a", "final_result", "final_result_1"});
        p.config.output_schema = schema;
        auto r = std::get<PreparedCompletionRequest>(p.prepare());
        EXPECT_EQ(r.output_tool_name, "final_result_2");
        ASSERT_EQ(r.request.tools.size(), 4u);
        // Pins the description by length alone, so an edit that changes its size must update this
        // number.
        EXPECT_EQ(r.request.tools.back().description.size(), 145u);
        EXPECT_EQ(r.allowed_tools, (NameSet{"a", "final_result", "final_result_1", "final_result_2"}));
        EXPECT_FALSE(r.request.output_schema);
    }
    {
        Prep p({"a"});
        p.config.output_schema = schema;
        p.config.output_mode = OutputMode::Tool;
        // Tool mode needs a callable output tool and None forbids calls, so preparation falls back
        // to the request's own output_schema and adds no tool.
        p.config.tool_choice = kind(ToolChoice::Kind::None);
        auto r = std::get<PreparedCompletionRequest>(p.prepare());
        EXPECT_FALSE(r.output_tool_name);
        EXPECT_EQ(r.request.output_schema, schema);
        EXPECT_EQ(r.request.tools.size(), 1u);
    }
    {
        Prep p({"a"});
        p.config.output_schema = schema;
        p.config.output_mode = OutputMode::Prompted;
        auto r = std::get<PreparedCompletionRequest>(p.prepare());
        ASSERT_FALSE(r.request.chat_history.empty());
        // Prompted mode puts the instruction ahead of the conversation as a system message, with
        // the schema as compact JSON after a newline.
        EXPECT_EQ(std::get<kiln_core::SystemMessage>(r.request.chat_history[0]).content,
                  "Respond with ONLY a single JSON object that conforms to this JSON Schema. Do not include any prose, "
                  "explanation, or markdown code fences.\n{\"required\":[\"a\"],\"type\":\"object\"}");
    }
    {
        Prep p({"a"});
        p.config.output_schema = schema;
        // A pinned name is fixed for the run, so a clash with a real tool is refused here, whereas
        // an unpinned name would move on to the next suffix.
        EXPECT_EQ(refusal(p.prepare(std::nullopt, std::string("a"))),
                  "real tool `a` conflicts with the structured-output tool reserved for this run; rename or remove the real "
                  "tool, exclude it with `active_tools`, or make it visible before starting a new run so Kiln can reserve "
                  "a different output-tool name");
    }
    {
        Prep p({"a", "b"});
        EXPECT_EQ(refusal(p.prepare(RequestPatch{}.with_active_tools({"a", "x"}))),
                  "active_tools requested tool `x`, which is not available this turn");
        // An empty allow-list differs from an absent one: it removes all tools.
        auto empty = std::get<PreparedCompletionRequest>(p.prepare(RequestPatch{}.with_active_tools({})));
        EXPECT_TRUE(empty.request.tools.empty());
        RequestPatch narrowed = RequestPatch{}.with_active_tools({"a"});
        // Tool b exists but the allow-list hides it, which is the case that earns the hint.
        narrowed.tool_choice = specific({"b"});
        EXPECT_EQ(refusal(p.prepare(narrowed)),
                  "ToolChoice::Specific requested tool names not advertised this turn: [\"b\"]. Advertised: [\"a\"]." + kHint);
    }
    {
        Prep p({});
        p.config.additional_params = Value::parse(R"({"a":1,"b":2})");
        RequestPatch patch;
        patch.additional_params = Value::parse(R"({"b":3})");
        auto r = std::get<PreparedCompletionRequest>(p.prepare(patch));
        // Objects merge key by key with the patch winning: b goes from 2 to 3 and a survives.
        EXPECT_EQ(r.request.additional_params->dump(), R"({"a":1,"b":3})");
        // An array has no keys to merge into, so the patch replaces it whole.
        p.config.additional_params = Value::parse("[1]");
        r = std::get<PreparedCompletionRequest>(p.prepare(patch));
        EXPECT_EQ(r.request.additional_params->dump(), R"({"b":3})");
    }
}

TEST(AgentPrepare, patches_merge_later_wins) {
    velmora::test::LogCapture logs;
    // Lets the hook module's warnings through, so that the counts below can see them.
    kiln_core::log::set_filter("kiln_agent::agent::hook", kiln_core::log::Level::Warn);
    RequestPatch a, b;
    a.temperature = 0.2;
    b.temperature = 0.7;
    a.active_tools = std::vector<std::string>{"a", "b", "c"};
    b.active_tools = std::vector<std::string>{"c", "a", "x"};
    a.documents.push_back({"d1", "one", {}});
    b.documents.push_back({"d2", "two", {}});
    a.additional_params = Value::parse(R"({"a":1})");
    b.additional_params = Value::parse(R"({"a":2,"b":3})");
    auto m = std::move(a).merge(b);
    EXPECT_EQ(m.temperature, 0.7);
    // Allow-lists intersect in the order of the earlier patch: {a,b,c} with {c,a,x} gives a, c. A
    // later hook can therefore narrow the tools but not widen them.
    EXPECT_EQ(*m.active_tools, (std::vector<std::string>{"a", "c"}));
    ASSERT_EQ(m.documents.size(), 2u);
    EXPECT_EQ(m.documents[1].id, "d2");
    EXPECT_EQ(m.additional_params->dump(), R"({"a":2,"b":3})");
    EXPECT_EQ(logs.count("two hooks set the same request field; later wins patch_field=temperature"), 1u);
    // Only temperature counts as a conflict. The shared key in additional_params is overridden
    // without a warning, and documents are simply appended.
    EXPECT_EQ(logs.lines().size(), 1u);

    RequestPatch only;
    only.active_tools = std::vector<std::string>{"a"};
    RequestPatch none;
    none.active_tools = std::vector<std::string>{};
    // The empty list takes part in the intersection as a real value, so nothing is left.
    EXPECT_TRUE(std::move(only).merge(none).active_tools->empty());
    RequestPatch p5;
    p5.additional_params = Value::parse("5");
    RequestPatch p1;
    p1.additional_params = Value::parse(R"({"a":1})");
    // If either side is not an object, the later value stands alone: 5 replaces {"a":1}.
    EXPECT_EQ(std::move(p1).merge(p5).additional_params->dump(), "5");
    // The filter is set through a free function and outlives this test unless it is cleared.
    kiln_core::log::clear_filters();
}

}  // namespace
}  // namespace velmora::kiln_agent::test
