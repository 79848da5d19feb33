// The tool layer: the tool set and its dispatch, dynamic and typed tools with
// their argument texts, the tool context, the tool server's snapshots and
// the agent builder's servers.
#include <gtest/gtest.h>

#include "agent_support.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "support/log_capture.hpp"

namespace velmora::kiln_agent::test {

// The field is optional, so typed_tool_argument_texts can have a bare null accepted as "no path";
// RequiredArgs is the counterpart for which null must be refused.
struct OptionalArgs {
    std::optional<std::string> path;
};
struct RequiredArgs {
    std::string path;
};
VELMORA_JSON(OptionalArgs, (path))
VELMORA_JSON(RequiredArgs, (path))

}  // namespace velmora::kiln_agent::test

VELMORA_JSON_IMPL(velmora::kiln_agent::test::OptionalArgs);
VELMORA_JSON_IMPL(velmora::kiln_agent::test::RequiredArgs);

namespace velmora::kiln_agent::test {
namespace agent_tool_test {

// A typed tool: the tool set reads the argument text into Args before call runs, so call never
// sees malformed JSON.
struct ReadTool {
    static constexpr std::string_view kName = "read";
    using Args = OptionalArgs;
    std::string description() const { return "reads"; }
    Value parameters() const { return Value::parse(R"({"type":"object"})"); }
    asio::awaitable<std::string> call(Args a, ToolContext& ctx) const {
        // An empty optional never equals "boom", so a missing path passes. The throw comes before
        // the insert below, so a failed call publishes nothing.
        if (a.path == "boom") throw Error("tool denied: nope");
        ctx.dispatch_result.insert(std::string("published"));
        co_return "read " + a.path.value_or("(none)");
    }
};

// Runs one dispatch to its end on the calling thread. The context is passed by reference, so the
// caller can inspect what the tool published afterwards.
ToolOutcome run_tool(const ToolSet& set, std::string name, std::string args, ToolContext& ctx) {
    return velmora::test::run_async(set.execute(std::move(name), std::move(args), ctx));
}
// Text of the first content piece the model would be shown, or an empty string when there is none.
// It can differ from the message held in the error.
std::string text_of(const ToolOutcome& o) {
    const auto& c = o.model_content();
    return c.empty() ? "" : std::get<kiln_core::Text>(c[0]).text;
}

TEST(AgentToolSet, typed_tool_argument_texts) {
    auto set = ToolSet::from_tools(std::vector<ReadTool>{ReadTool{}});
    ToolContext ctx;
    struct Case {
        std::string args;
        std::string word;
        std::string text;
    };
    // An empty text skips the exact comparison. In "{}x" the object fills columns 1 and 2, so the
    // stray character is reported at column 3. The last case shows the model only a general text,
    // not what the tool threw.
    const std::vector<Case> cases = {
        {R"({"path":"a"})", "success", "read a"},
        {"  null\n", "success", "read (none)"},
        {"{}x", "error", "failed to parse tool arguments: trailing characters at line 1 column 3"},
        {"{", "error", "failed to parse tool arguments: EOF while parsing an object at line 1 column 1"},
        {"\"{}\"", "error", ""},
        {R"({"path":"boom"})", "error", "the tool failed"},
    };
    for (const auto& c : cases) {
        auto o = run_tool(set, "read", c.args, ctx);
        EXPECT_EQ(o.word(), c.word) << c.args;
        if (!c.text.empty()) EXPECT_EQ(text_of(o), c.text) << c.args;
    }
    // rfind with position 0 is a starts-with test. Only the prefix is pinned for a quoted object,
    // which is a JSON string and not an object.
    EXPECT_EQ(text_of(run_tool(set, "read", "\"{}\"", ctx)).rfind("failed to parse tool arguments: ", 0), 0u);
    // The error object keeps the thrown message in full, although the table above showed that the
    // model text hides it.
    auto boom = run_tool(set, "read", R"({"path":"boom"})", ctx);
    EXPECT_EQ(boom.error->message(), "tool denied: nope");
    EXPECT_EQ(boom.error->kind(), ToolErrorKind::Other);
    try {
        // Null must be refused as a whole and not read as an empty object; the latter would
        // complain of a missing field, which the check on the message rules out.
        parse_tool_args<RequiredArgs>("null");
        ADD_FAILURE() << "null read for a required field";
    } catch (const ToolExecutionError& e) {
        EXPECT_EQ(e.kind(), ToolErrorKind::InvalidArgs);
        EXPECT_EQ(std::string(e.message()).find("missing field"), std::string::npos) << e.message();
    }
}

TEST(AgentToolSet, dispatch_publish_and_not_found) {
    auto set = ToolSet::from_tools(std::vector<ReadTool>{ReadTool{}});
    ToolContext ctx;
    // Values put in by the caller are kept apart from dispatch_result: this 42 has to outlive the
    // dispatches below, while the published string must not.
    ctx.insert(42);
    run_tool(set, "read", "{}", ctx);
    ASSERT_TRUE(ctx.dispatch_result.get<std::string>());
    EXPECT_EQ(*ctx.dispatch_result.get<std::string>(), "published");
    // The string published by the earlier call is still in the context here. A dispatch that finds
    // no tool must clear it, or the caller would take an old result for a new one.
    auto missing = run_tool(set, "nope", "{}", ctx);
    EXPECT_EQ(missing.word(), "error");
    EXPECT_EQ(missing.error->kind(), ToolErrorKind::NotFound);
    EXPECT_EQ(missing.error->message(), "no tool named `nope` is registered");
    EXPECT_EQ(text_of(missing), "tool `nope` not found");
    EXPECT_FALSE(ctx.dispatch_result.present());
    EXPECT_EQ(*ctx.values.get<int>(), 42);
    // Values are kept by type: a second int replaces the first and hands back the old one, while a
    // lookup of double finds nothing.
    EXPECT_EQ(ctx.insert(7), 42);
    EXPECT_FALSE(ctx.values.get<double>());
    ToolContext copy = ctx.for_dispatch();
    // The copy made for a dispatch has values of its own, so the 8 stays there and the original
    // still reads 7.
    copy.insert(8);
    EXPECT_EQ(*ctx.values.get<int>(), 7);
    EXPECT_FALSE(ToolContext{}.for_dispatch().values.present());
    EXPECT_EQ(std::string(MissingToolContext("T").what()), "required tool context value of type `T` was not found");
}

TEST(AgentToolSet, dynamic_tools_and_duplicates) {
    velmora::test::LogCapture logs;
    // Shared by all tools made below; it holds the arguments as the last handler to run received
    // them.
    auto seen = std::make_shared<std::string>();
    auto tool = [seen](std::string name, std::string answer) {
        return DynamicTool(name, "d", Value::parse("{}"), [seen, answer](Value v, ToolContext&) -> asio::awaitable<ToolOutcome> {
            *seen = v.dump();
            co_return ToolOutcome::success(ToolOutput::text(answer));
        });
    };
    // The second "a" takes over the slot of the first, so the order is a, b with two entries, and
    // a call to "a" answers "second".
    auto set = ToolSet::from_dynamic_tools({tool("a", "first"), tool("b", "b"), tool("a", "second")});
    ASSERT_EQ(set.entries().size(), 2u);
    EXPECT_EQ(set.entries()[0].first, "a");
    EXPECT_EQ(logs.count("replacing an existing tool registration tool_name=a"), 1u);
    ToolContext ctx;
    EXPECT_EQ(text_of(run_tool(set, "a", "null", ctx)), "second");
    // A dynamic tool gets null as null; it is not turned into an empty object on the way.
    EXPECT_EQ(*seen, "null");
    auto bad = run_tool(set, "a", "{\"x\":", ctx);
    EXPECT_EQ(bad.error->kind(), ToolErrorKind::InvalidArgs);
    EXPECT_EQ(text_of(bad).rfind("failed to parse tool arguments: ", 0), 0u);
    set.delete_tool("a");
    // After the first entry is removed, "b" moves to position 0.
    ASSERT_EQ(set.entries().size(), 1u);
    EXPECT_EQ(set.entries()[0].first, "b");
}

// Many at once lands as the same tools one by one: order, a repeated name
// replacing in place (logged each time), the index for lookups after.
TEST(AgentToolSet, batched_add_and_delete_match_one_by_one) {
    velmora::test::LogCapture logs;
    auto tool = [](std::string name, std::string answer) {
        return DynamicTool(name, "d", Value::parse("{}"), [answer](Value, ToolContext&) -> asio::awaitable<ToolOutcome> {
            co_return ToolOutcome::success(ToolOutput::text(answer));
        });
    };
    // Starting from [a], b is appended, a is replaced in place, c is appended and b is replaced in
    // place, which gives a, b, c with the answers a2, b2, c.
    const std::vector<std::pair<std::string, std::string>> adds = {{"b", "b1"}, {"a", "a2"}, {"c", "c"}, {"b", "b2"}};
    ToolSet one, many;
    one.add_dynamic_tool(tool("a", "a1"));
    many.add_dynamic_tool(tool("a", "a1"));
    std::vector<DynamicTool> batch;
    for (const auto& [name, answer] : adds) {
        one.add_dynamic_tool(tool(name, answer));
        batch.push_back(tool(name, answer));
    }
    many.add_dynamic_tools(std::move(batch));
    auto names = [](const ToolSet& set) {
        std::vector<std::string> out;
        for (const auto& [name, reg] : set.entries()) out.push_back(name);
        return out;
    };
    EXPECT_EQ(names(many), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(names(many), names(one));
    // Two because each set replaces "a" once, and both write to the same capture. The same holds
    // for "b".
    EXPECT_EQ(logs.count("replacing an existing tool registration tool_name=a"), 2u);
    EXPECT_EQ(logs.count("replacing an existing tool registration tool_name=b"), 2u);
    ToolContext ctx;
    for (const auto& [name, answer] : std::vector<std::pair<std::string, std::string>>{{"a", "a2"}, {"b", "b2"}, {"c", "c"}}) {
        EXPECT_EQ(text_of(run_tool(many, name, "{}", ctx)), answer) << name;
        EXPECT_EQ(text_of(run_tool(one, name, "{}", ctx)), answer) << name;
    }
    // Names not held are passed over; the rest keep their order and are found again.
    one.delete_tool("a");
    one.delete_tool("c");
    many.delete_tools({"a", "zz", "c"});
    EXPECT_EQ(names(many), (std::vector<std::string>{"b"}));
    EXPECT_EQ(names(many), names(one));
    EXPECT_EQ(text_of(run_tool(many, "b", "{}", ctx)), "b2");
    // The lookup has to forget deleted names, while "b", moved from the middle to the front, must
    // still be found.
    EXPECT_EQ(run_tool(many, "a", "{}", ctx).error->kind(), ToolErrorKind::NotFound);
    // An empty list deletes nothing.
    many.delete_tools({});
    EXPECT_EQ(names(many), (std::vector<std::string>{"b"}));
}

// Reports itself as not live although execute would still succeed, so its removal from a snapshot
// can only come from is_live.
class GoneTool final : public ErasedTool {
public:
    std::string name() const override { return "gone"; }
    std::string description() const override { return "g"; }
    Value parameters() const override { return Value::parse("{}"); }
    bool is_live() const override { return false; }
    asio::awaitable<ToolOutcome> execute(std::string, ToolContext&) const override {
        co_return ToolOutcome::success(ToolOutput::text("still here"));
    }
};

// Ignores both the query and the limit, so a test can feed the server repeated or unknown names in
// a chosen order.
class FixedIndex final : public ToolIndex {
public:
    explicit FixedIndex(std::vector<std::string> names) : names_(std::move(names)) {}
    asio::awaitable<std::vector<std::string>> top_n(std::string, std::size_t) const override { co_return names_; }

private:
    std::vector<std::string> names_;
};

class BrokenIndex final : public ToolIndex {
public:
    asio::awaitable<std::vector<std::string>> top_n(std::string, std::size_t) const override {
        throw Error("index offline");
        // Never reached, but the co_return makes this function a coroutine. Without it the throw
        // would leave the plain call instead of surfacing when the result is awaited.
        co_return std::vector<std::string>{};
    }
};

TEST(AgentToolServer, a_failed_search_fails_the_snapshot) {
    ToolServer builder;
    // The first index answers normally, so the test shows that one failing search is enough to
    // fail the whole snapshot; partial results are not returned.
    builder.tool_index(2, std::make_shared<FixedIndex>(std::vector<std::string>{"a"}))
        .tool_index(2, std::make_shared<BrokenIndex>());
    auto handle = std::move(builder).run();
    auto text = velmora::test::run_async([&]() -> asio::awaitable<std::string> {
        try {
            co_await handle.snapshot_tool_defs(std::string("q"));
        } catch (const CompletionError& e) {
            co_return e.payload_text();
        }
        co_return "no error";
    }());
    // The caller sees the general text, not the "index offline" of the cause.
    EXPECT_EQ(text, "Failed to get tool definitions");
}

TEST(AgentToolServer, snapshots_retire_and_select) {
    velmora::test::LogCapture logs;
    // Lets the server's debug lines through so that the capture can count them; the filter is
    // cleared again at the end of the test.
    kiln_core::log::set_filter("kiln_agent::tool::server", kiln_core::log::Level::Debug);
    auto log = std::make_shared<ToolLog>();
    ToolServer builder;
    builder.dynamic_tool(test_tool("a", log)).tool_index(3, std::make_shared<FixedIndex>(std::vector<std::string>{"b", "x", "b"}));
    auto handle = std::move(builder).run();
    // Added through the running handle, "b" belongs to the server's regular tools and is also
    // named twice by the index, so the snapshot meets it three times.
    handle.add_dynamic_tool(test_tool("b", log));
    handle.register_tool(std::make_shared<GoneTool>());

    auto snap = velmora::test::run_async(handle.snapshot_tool_defs(std::string("find b")));
    // Index results come first: b is taken, x has no implementation and the second b is dropped.
    // The regular tools follow: a is taken and b is dropped again. That gives the order b, a and
    // two duplicate lines.
    ASSERT_EQ(snap.tools.size(), 2u);
    EXPECT_EQ(snap.tools[0].first, "b");
    EXPECT_EQ(snap.tools[1].first, "a");
    EXPECT_EQ(logs.count("Tool implementation not found in toolset: x"), 1u);
    EXPECT_EQ(logs.count("dropping duplicate tool definition from the request tool_name=b"), 2u);
    EXPECT_EQ(logs.count("retired disconnected MCP tool registration tool_name=gone"), 1u);

    // With a list to keep, only its tools are taken; every name offered is listed.
    const std::vector<std::string> keep = {"a", "x"};
    auto kept = velmora::test::run_async(handle.snapshot_tool_defs(std::string("find b"), &keep));
    ASSERT_EQ(kept.tools.size(), 1u);
    EXPECT_EQ(kept.tools[0].first, "a");
    ASSERT_EQ(kept.definitions.size(), 1u);
    EXPECT_EQ(kept.definitions[0].name, "a");
    // The unknown "x" is not offered even though it is on the keep list, while "b" is offered but
    // not taken. Without a keep list, offered stays empty.
    EXPECT_EQ(kept.offered, (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(snap.offered.empty());

    auto no_text = velmora::test::run_async(handle.snapshot_tool_defs(std::nullopt));
    ASSERT_EQ(no_text.tools.size(), 2u);
    // With no query text the index has no say, so the tools come in the order of registration and
    // a is first.
    EXPECT_EQ(no_text.tools[0].first, "a");

    handle.remove_tool("a");  // a turn that holds the snapshot still reaches it
    ToolContext ctx;
    // The tool is taken from the earlier snapshot, which holds on to it after its removal from the
    // server.
    auto d = velmora::test::run_async(dispatch_tool(no_text.get("a"), "a", "{}", ctx));
    EXPECT_EQ(d.result.word(), "success");
    // Only "b" is left: "a" was just removed and "gone" was retired by the first snapshot.
    EXPECT_EQ(handle.definitions().size(), 1u);
    kiln_core::log::clear_filters();
}

TEST(AgentBuilderTest, servers_by_state) {
    Fixture f;
    auto plain = f.builder().build();
    EXPECT_TRUE(plain.tool_server.definitions().empty());
    auto b = f.builder();
    // An empty tool list must build a working server with no definitions, the same as never
    // setting one.
    b.dynamic_tools({});
    EXPECT_TRUE(std::move(b).build().tool_server.definitions().empty());

    auto shared = ToolServer().run();
    auto one = f.builder();
    one.tool_server_handle(shared);
    auto two = f.builder();
    two.tool_server_handle(shared).preamble("").additional_params(Value::parse("1")).additional_params(Value::parse("2"));
    auto a1 = std::move(one).build();
    auto a2 = std::move(two).build();
    // Added after both agents were built; a1 still sees it, because the agents hold the shared
    // server and not a copy of its tools.
    shared.add_dynamic_tool(test_tool("t", f.log));
    EXPECT_EQ(a1.tool_server.definitions().size(), 1u);
    EXPECT_TRUE(a1.tool_server.same_server(a2.tool_server));
    EXPECT_EQ(a2.config.preamble, "");
    // The second additional_params call replaces the first; the values are not merged.
    EXPECT_EQ(a2.config.additional_params->dump(), "2");

    auto runner = AgentRunner::from_agent(a1, Message::user("p"));
    EXPECT_EQ(runner.agent_name(), "Unnamed Agent");
    runner.history({Message::user("1")}).history({Message::user("2")});
    // As above, a second history call replaces the first, so one message is left and not two.
    EXPECT_EQ(runner.history_messages->size(), 1u);
    // A concurrency of 0 would let no tool run, so it is raised to 1.
    EXPECT_EQ(runner.tool_concurrency(0).concurrency, 1u);
}

}  // namespace
}  // namespace velmora::kiln_agent::test
