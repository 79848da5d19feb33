// The assistant's run hooks over the scripted model peer, the run context,
// the role preambles and the suggestion agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/agent/role_prompts.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/hook/context_hooks.hpp"
#include "ai/hook/run_hooks.hpp"
#include "ai/hook/subagent_hooks.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "kiln/agent/drive.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora {
namespace run_roles_test {

namespace ka = kiln_agent;
using njson = nlohmann::json;
using kiln_core::Message;
using test::ModelPeer;
using test::Transcript;
using Row = entity::ai_provide::Model;

// ---- scripted answers of the model peer

std::string chunk(const njson& delta, const njson& finish = nullptr) {
    // The finish reason stays null until the closing chunk of an answer. njson::array is spelled
    // out because a bare brace list leaves the library to choose between an array and an object.
    njson c = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"model", "m"},
               {"choices", njson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    // The blank line ends a server-sent event; without it the client would join this chunk with
    // the next one.
    return "data: " + c.dump() + "\n\n";
}
// Wraps ready-made events as one streamed answer and appends the [DONE] event that closes a chat
// completion stream, so callers pass only their own chunks.
Transcript sse(std::vector<std::string> pieces) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    for (auto& p : pieces) t.pieces.push_back({std::move(p), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}
// Every text gets a chunk of its own, which lets a test count deltas: four texts arrive as four
// separate text events. An empty delta with the reason "stop" follows.
Transcript streamed_text(std::vector<std::string> texts) {
    std::vector<std::string> p;
    for (auto& t : texts) p.push_back(chunk({{"content", t}}));
    p.push_back(chunk(njson::object(), "stop"));
    return sse(std::move(p));
}
Transcript streamed_calls(std::vector<std::pair<std::string, std::string>> calls) {
    std::vector<std::string> p;
    // Each call is split over two chunks, as real streams do: first the id and name with empty
    // arguments, then the argument text. The index ties the halves together, and ids count from
    // call_1.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int idx = static_cast<int>(i);
        p.push_back(chunk({{"tool_calls", njson::array({{{"index", idx}, {"id", "call_" + std::to_string(i + 1)},
                                                          {"type", "function"},
                                                          {"function", {{"name", calls[i].first}, {"arguments", ""}}}}})}}));
        p.push_back(chunk({{"tool_calls", njson::array({{{"index", idx}, {"function", {{"arguments", calls[i].second}}}}})}}));
    }
    // This finish reason tells the client that the answer asks for tools and is not a final text.
    p.push_back(chunk(njson::object(), "tool_calls"));
    return sse(std::move(p));
}

// The model name matters to some tests: the default serves the plain runs, while the
// agent-building tests pass "o3" and then check the reasoning setting in the request body.
Row row_for(const ModelPeer& peer, std::string model = "gpt-4o") {
    Row r;
    r.id = "r1";
    r.url = peer.url();
    r.model = std::move(model);
    r.key = "sk-x";
    r.provider = 0;
    return r;
}

// A tool that runs `action` and answers "ok:{args}".
ka::DynamicTool tool(std::string name, std::function<void(const njson&, ka::ToolContext&)> action = {}) {
    // The handler owns copies of name and action, since it is called long after this function has
    // returned. The action runs before the outcome is built, so a token it fires is already set
    // when the result hooks run.
    return ka::DynamicTool(name, "tool " + name, ka::Value::parse(R"({"type":"object"})"),
                           [name, action](ka::Value args, ka::ToolContext& ctx) -> boost::asio::awaitable<ka::ToolOutcome> {
                               if (action) action(args.raw(), ctx);
                               co_return ka::ToolOutcome::success(ka::ToolOutput::text("ok:" + args.dump()));
                           });
}

// An empty error means that no streaming error came up. Only tool results and the final answer are
// recorded in items; text deltas are left out.
struct Run {
    std::vector<std::string> items;
    std::string error;
};

// A streamed run of `agent` with the hooks; items as short texts.
Run stream_run(const ka::Agent& agent, std::vector<ka::DynAgentHook> hooks, ka::ToolContext ctx = {}) {
    auto runner = ka::AgentRunner::from_agent(agent, Message::user("go"));
    // Four turns leave room for the longest script here, which has three model answers, and still
    // bound a run that keeps calling tools.
    runner.max_turns(4).tool_context(std::move(ctx));
    // The order of the list is kept, and several tests depend on it because an earlier hook can
    // refuse or rewrite a call before a later one sees it.
    for (auto& h : hooks) runner.add_hook(h);
    // run_async hands back the finished result, so the coroutine is done before the locals
    // captured by reference go out of scope.
    return test::run_async([&]() -> boost::asio::awaitable<Run> {
        Run out;
        auto s = co_await ka::StreamingPromptRequest(std::move(runner)).send();
        while (auto item = co_await s->next()) {
            // An error is noted and reading goes on until the stream itself ends, so the loop does
            // not abandon a stream halfway.
            if (auto* e = std::get_if<ka::StreamingError>(&*item)) {
                out.error = e->what();
                continue;
            }
            const auto& i = std::get<ka::MultiTurnStreamItem>(*item);
            if (i.kind == ka::MultiTurnStreamItem::Kind::ToolResult) {
                const auto& r = *i.tool_result;
                // Expects the first content part to be text; any other kind makes std::get throw
                // and fails the test.
                out.items.push_back("result:" + std::get<kiln_core::Text>(r.content.at(0)).text);
            } else if (i.kind == ka::MultiTurnStreamItem::Kind::Final) {
                // The prefix is six characters long, and the agent-building tests cut it off with
                // substr(6) before parsing the answer. Changing it means changing those calls.
                out.items.push_back("final:" + i.final_response->output);
            }
        }
        co_return out;
    }());
}

// Each request resends the conversation so far, so the list grows from request to request: a test
// that sees three results in one body finds them again, plus the new ones, in the next.
std::vector<njson> tool_messages(const njson& body) {
    std::vector<njson> out;
    for (const auto& m : body["messages"]) {
        if (m["role"] == "tool") out.push_back(m);
    }
    return out;
}

TEST(RunHooks, CancelTokenEndsTheRunWithUserCancel) {
    // Fired before the run: the model selection is cancelled, nothing is sent.
    {
        ModelPeer peer;
        CancellationToken token;
        // No answer is scripted for this peer, because a token that is already set must end the
        // run before any request goes out.
        token.cancel();
        auto agent = build_agent(row_for(peer), "", {});
        auto run = stream_run(agent, {std::make_shared<CancelHook>(token)});
        EXPECT_EQ(run.error, "PromptError: PromptCancelled: user cancel");
        EXPECT_TRUE(peer.requests().empty());
    }
    // Fired by a tool while the run goes on: its own result hooks already cancel.
    {
        ModelPeer peer;
        // The second answer exists only to be left unused. If the cancel were missed, the run
        // would fetch it and the request count below would be two.
        peer.script({streamed_calls({{"stop_now", "{}"}}), streamed_text({"never"})});
        CancellationToken token;
        auto agent = build_agent(row_for(peer), "",
                                                 {tool("stop_now", [token](const njson&, ka::ToolContext&) { token.cancel(); })});
        // Copies of a token share one state, and so do copies of the hook: the copy given to the
        // run reacts to the token the tool fires, and this one reports it through cancelled().
        CancelHook hook(token);
        EXPECT_FALSE(hook.cancelled());
        auto run = stream_run(agent, {std::make_shared<CancelHook>(hook)});
        EXPECT_TRUE(hook.cancelled());
        EXPECT_EQ(run.error, "PromptError: PromptCancelled: user cancel");
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// Fires a token on the n-th text delta it sees.
class FireOnDelta final : public ka::AgentHook {
public:
    FireOnDelta(CancellationToken token, int n) : token_(std::move(token)), n_(n) {}
    boost::asio::awaitable<ka::ObservationAction> on_text_delta(ka::HookContext&, const ka::TextDeltaView&) override {
        // Counts from one and compares for equality, so the token is fired once, on exactly the
        // n-th delta.
        if (++seen_ == n_) token_.cancel();
        // Lets the stream go on even when it has just fired the token; stopping is left to
        // whichever hook watches that token.
        co_return ka::ObservationAction::cont();
    }
    // Narrows the hook to text deltas, the one event it overrides a handler for.
    bool observes(ka::HookEventKind k) const override { return k == ka::HookEventKind::TextDelta; }

private:
    CancellationToken token_;
    int n_;
    int seen_ = 0;
};

TEST(RunHooks, CancelHookStopsAStreamOnTheDeltaThatFiredIt) {
    ModelPeer peer;
    peer.script({streamed_text({"a", "b", "c", "d"})});
    CancellationToken token;
    auto agent = build_agent(row_for(peer), "", {});
    auto runner = ka::AgentRunner::from_agent(agent, Message::user("go"));
    // The firing hook must come first. On "b" it sets the token and CancelHook then sees it on the
    // same delta; in the reverse order "b" would pass and the stop would come one delta later.
    runner.add_hook(FireOnDelta(token, 2)).add_hook(CancelHook(token));
    auto texts = test::run_async([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto s = co_await ka::StreamingPromptRequest(std::move(runner)).send();
        while (auto item = co_await s->next()) {
            if (auto* e = std::get_if<ka::StreamingError>(&*item)) {
                out.push_back(std::string("error: ") + e->what());
            } else if (const auto& i = std::get<ka::MultiTurnStreamItem>(*item); i.assistant) {
                if (auto* t = std::get_if<kiln_core::Text>(&*i.assistant)) out.push_back(t->text);
            }
        }
        co_return out;
    }());
    // "b" is absent because hooks judge a delta before it is handed to the reader, so the delta
    // that triggers the cancel is withheld as well.
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "error: PromptError: PromptCancelled: user cancel"}));
}

TEST(RunHooks, FinishTokenStopsFurtherModelCalls) {
    ModelPeer peer;
    peer.script({streamed_calls({{"finish", R"({"summary":"all set"})"}}), streamed_text({"never"})});
    CancellationToken finished;
    // The tool sets the token during its own call, yet its result is still delivered. The stop
    // takes hold when the run is about to ask the model again.
    auto agent = build_agent(
        row_for(peer), "", {tool("finish", [finished](const njson&, ka::ToolContext&) { finished.cancel(); })});
    auto run = stream_run(agent, {std::make_shared<FinishHook>(finished)});
    // The tool result is the only item: no final answer follows, since the run ends through a
    // cancellation whose text, "tool finish", sets it apart from a user cancel.
    EXPECT_EQ(run.items, (std::vector<std::string>{"result:ok:{\"summary\":\"all set\"}"}));
    EXPECT_EQ(run.error, "PromptError: PromptCancelled: tool finish");
    EXPECT_EQ(peer.requests().size(), 1u);
    // The hook watches model calls and not tool calls, so it has no say over tools the same answer
    // asked for.
    EXPECT_TRUE(FinishHook(finished).observes(ka::HookEventKind::CompletionCall));
    EXPECT_FALSE(FinishHook(finished).observes(ka::HookEventKind::ToolCall));
}

TEST(RunHooks, SkipDedupAndIdInjection) {
    ModelPeer peer;
    // The first answer repeats one lookup exactly and varies another, and the second names a tool
    // that the agent does not have. The third ends the run normally, which shows that neither
    // refusal is fatal.
    peer.script({streamed_calls({{"lookup", R"({"q":"disk"})"}, {"lookup", R"({"q":"disk"})"}, {"lookup", R"({"q":"cpu"})"}}),
                 streamed_calls({{"vanished", "{}"}}), streamed_text({"done"})});
    std::vector<njson> received;
    std::mutex mu;
    auto agent = build_agent(row_for(peer), "", {tool("lookup", [&](const njson& a, ka::ToolContext&) {
                                 // Handlers of one answer may overlap, so the shared vector is
                                 // guarded.
                                 std::lock_guard lk(mu);
                                 received.push_back(a);
                             })});
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    // Duplicate detection stands ahead of id injection on purpose. Each call gets a different id,
    // so once ids are added two otherwise equal argument objects no longer match.
    auto run = stream_run(agent, {std::make_shared<InvalidToolCallSkipHook>(),
                                  std::make_shared<QueryDedupHook>(std::set<std::string>{"lookup"}),
                                  std::make_shared<ToolCallIdInjectHook>("req-1", sessions)});
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(peer.requests().size(), 3u);
    auto results = tool_messages(njson::parse(peer.requests()[1].body));
    // Three results for two executed calls: the refused repeat is answered too, because the model
    // expects a tool message for every call it made.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["content"],
              "tool `lookup` was already queried with identical arguments this turn; the result is above, reuse it "
              "instead of calling again.");
    auto skipped = tool_messages(njson::parse(peer.requests()[2].body));
    // Three results carried over from the first turn plus the one for the unknown tool, which is
    // therefore at index 3.
    ASSERT_EQ(skipped.size(), 4u);
    EXPECT_EQ(skipped[3]["content"],
              "tool `vanished` is not available this turn and was not executed. Available tools this turn: lookup. Do not "
              "call it again; use an available tool or answer with text directly.");
    // The two calls that ran carry their internal call ids; the repeated one never ran.
    ASSERT_EQ(received.size(), 2u);
    // A set exposes repeated ids: two entries prove that both executed calls got different ones.
    std::set<std::string> ids;
    for (const auto& a : received) {
        ASSERT_TRUE(a.contains("__internal_call_id")) << a.dump();
        ids.insert(a["__internal_call_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST(RunHooks, IdInjectionRegistersTheCallAndLeavesOtherArgumentsAlone) {
    ModelPeer peer;
    // The two argument texts are the edge cases of injection: empty text has no object to add a
    // field to, and an array cannot hold a named field.
    peer.script({streamed_calls({{"mcp_weather", ""}, {"lookup", "[1,2]"}}), streamed_text({"done"})});
    std::vector<njson> received;
    std::mutex mu;
    auto record = [&](const njson& a, ka::ToolContext&) {
        std::lock_guard lk(mu);
        received.push_back(a);
    };
    auto agent = build_agent(row_for(peer), "", {tool("mcp_weather", record), tool("lookup", record)});
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto chat = std::make_shared<ReqChatContext>();
    chat->ai_chat_id = "chat-1";
    // The session must be stored under the same request id the hook is given, since the hook
    // registers the call there and the lookups below use that key.
    sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                  "", 0, std::make_shared<SharedHistory>(), row_for(peer), "item-1",
                                  std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, chat, ToolList{},
                                  CancellationToken{}));
    auto run = stream_run(agent, {std::make_shared<ToolCallIdInjectHook>("req-1", sessions)});
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(received.size(), 2u);
    // Blank arguments of a tool that is no built-in become the id alone; an array stays as it came.
    const njson* mcp = received[0].is_object() ? &received[0] : &received[1];
    const njson* array = received[0].is_object() ? &received[1] : &received[0];
    ASSERT_TRUE(mcp->is_object()) << received[0] << received[1];
    ASSERT_EQ(mcp->size(), 1u);
    const std::string id = (*mcp)["__internal_call_id"];
    EXPECT_EQ(*array, njson::parse("[1,2]"));
    // Both calls have their card's item id and tool in the session.
    EXPECT_TRUE(sessions->get_tool_item_id("req-1", id));
    // The id read from the arguments is also the key in the session, so a tool can find its own
    // call from what it was passed.
    EXPECT_EQ(sessions->get_tool_id("req-1", id), std::optional<std::string>("mcp_weather"));
}

TEST(RunHooks, TaskProgressLines) {
    ModelPeer peer;
    peer.script({streamed_calls({{"grep", "{\n  \"pattern\": \"error\",\n  \"path\": \"/var/log\"\n}"}}),
                 streamed_text({"done"})});
    auto agent = build_agent(
        row_for(peer), "", {ka::DynamicTool("grep", "search", ka::Value::parse(R"({"type":"object"})"),
                                            [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                                // Two lines with a trailing CRLF test the choice of
                                                // the result line: the last line with text is taken,
                                                // not the empty remainder after the line break.
                                                co_return ka::ToolOutcome::success(
                                                    ka::ToolOutput::text("a.log:1 error one\n" + std::string(200, 'x') + "\r\n"));
                                            })});
    auto entry = std::make_shared<TaskEntry>();
    auto run = stream_run(agent, {std::make_shared<TaskProgressHook>(entry)});
    EXPECT_EQ(run.error, "");
    // The 200-character line is cut to 160 and marked. The argument line shows path but not
    // pattern, as the summary picks certain fields rather than echoing the object.
    EXPECT_EQ(entry->progress(), "→ grep path=/var/log\n← " + std::string(160, 'x') + "...(truncated)\n");
    // Fields come in the summary's own order, so root precedes query even when sent after it.
    // Arrays shrink to a count, empty strings and empty arrays are skipped, and arguments without
    // a known field fall back to the raw text. Values and raw text are cut at 80 characters.
    const std::pair<std::string, std::string> summaries[] = {
        {R"({"path":"/x","files":[1,2],"title":""})", "path=/x files×2"},
        {R"({"query":"parseConfig","root":"/repo/src"})", "root=/repo/src query=parseConfig"},
        {R"({"a":1})", R"({"a":1})"},
        {std::string(300, 'y'), std::string(80, 'y') + "...(truncated)"},
        {R"({"command":")" + std::string(90, 'c') + R"(","edits":[]})", "command=" + std::string(80, 'c') + "...(truncated)"},
    };
    for (const auto& [args, want] : summaries) EXPECT_EQ(TaskProgressHook::summarize_args(args), want) << args;
}

TEST(RunHooks, SubagentAddonGuardsScopeAndSearches) {
    ModelPeer peer;
    // The first answer searches above the scope, reads outside it and searches within it. By the
    // second answer Foo has come up empty under /repo/a and /repo/a/sub, so it is removed from the
    // mixed query and the query for Foo alone is refused.
    peer.script({streamed_calls({{"code_search", R"({"query":"Foo","root":"/repo"})"},
                                 {"file_read", R"({"path":"/etc/passwd"})"},
                                 {"code_search", R"({"query":"Foo","root":"/repo/a/sub"})"}}),
                 streamed_calls({{"code_search", R"({"queries":["Foo","Bar"],"root":"/repo/a"})"},
                                 {"code_search", R"({"query":"Foo","root":"/repo/a"})"}}),
                 streamed_text({"done"})});
    std::vector<njson> searched;
    std::mutex mu;
    auto search = ka::DynamicTool("code_search", "search", ka::Value::parse(R"({"type":"object"})"),
                                  [&](ka::Value args, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                      {
                                          std::lock_guard lk(mu);
                                          // Records the arguments after the hooks have rewritten
                                          // them, which is how the test sees narrowing and struck
                                          // keywords.
                                          searched.push_back(args.raw());
                                      }
                                      // The hooks read this text: the "(no matches)" line is what
                                      // counts as a miss against the searched keyword.
                                      co_return ka::ToolOutcome::success(ka::ToolOutput::text("## results\n(no matches)"));
                                  });
    auto agent = build_agent(row_for(peer), "", {search, tool("file_read")});
    // The addon takes the allowed directories and the task entry that receives the progress lines.
    // The entry is shared, so it can be read after the run.
    SubagentRunAddon addon{{"/repo/a"}, std::make_shared<TaskEntry>()};
    auto stack = std::make_shared<ka::HookStack>();
    // Installing fills a hook stack that is then passed on as a single hook, which keeps the
    // addon's internal order intact.
    addon.install(*stack);
    EXPECT_EQ(stack->size(), 4u);
    auto run = stream_run(agent, {stack});
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(peer.requests().size(), 3u);

    // The search above the scope ran narrowed; the one inside ran as asked; the
    // keyword that found nothing in two places was struck, then blocked.
    ASSERT_EQ(searched.size(), 3u);
    // Four searches were asked for and three ran. /repo contains the allowed directory, so it is
    // narrowed to /repo/a; a path that does not overlap the scope, such as /etc/passwd, is refused
    // instead.
    EXPECT_EQ(searched[0], njson::parse(R"({"query":"Foo","root":"/repo/a"})"));
    EXPECT_EQ(searched[1], njson::parse(R"({"query":"Foo","root":"/repo/a/sub"})"));
    EXPECT_EQ(searched[2], njson::parse(R"({"queries":["Bar"],"root":"/repo/a"})"));
    auto first = tool_messages(njson::parse(peer.requests()[1].body));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1]["content"],
              "tool `file_read` accessed paths outside the scope of this investigation: /etc/passwd. This investigation is "
              "limited to these directories: /repo/a. Narrow root/path to the allowed scope and retry; do not browse "
              "modules outside the scope. If it truly cannot be found within scope, conclude from what you have found.");
    auto second = tool_messages(njson::parse(peer.requests()[2].body));
    // Three results from the first turn and two from this one; the blocked search was the last
    // call, hence index 4.
    ASSERT_EQ(second.size(), 5u);
    EXPECT_EQ(second[4]["content"],
              "not executed: `Foo` have already been searched in several locations with no hits; they are not in the code "
              "within this investigation's scope, and searching other directories will not help. If these are names "
              "mentioned in the prompt, state in the report that the symbol was not found within scope; if you are "
              "looking for a concept, ask code_semantic a natural-language question about the directory instead.");
    // Progress: calls as the tools saw them, results by their last line.
    const std::string progress = addon.entry->progress();
    // The root shown is the narrowed /repo/a, not the /repo the model sent, so the progress hook
    // must come after the scope hook. The next check rests on the same order: two queries were
    // sent and one is shown.
    EXPECT_NE(progress.find("→ code_search root=/repo/a query=Foo\n← (no matches)\n"), std::string::npos) << progress;
    EXPECT_NE(progress.find("→ code_search root=/repo/a queries×1\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("file_read path"), std::string::npos) << progress;  // refused before the progress hook
}

// Offers "lookup" always and "mcp_x" once a search activated it.
class OneDeferredTool final : public ToolActivationStore {
public:
    std::shared_ptr<const ToolCatalog> catalog(const std::string&) const override {
        // The first list holds the tool offered from the start, the second the deferred tool with
        // the description that the note to the model repeats.
        return std::make_shared<const ToolCatalog>(ToolCatalog{{"lookup"}, {{"mcp_x", "does x"}}});
    }
    // Names both tools whatever the activation state; whether mcp_x is offered depends on
    // activated().
    std::vector<std::string> handle_names(const std::string&) const override { return {"lookup", "mcp_x"}; }
    std::set<std::string> activated(const std::string&) const override {
        // The lookup tool inserts into the set during the run, so reads take the same lock. The
        // mutex is mutable because this method is const.
        std::lock_guard lk(mu);
        return names;
    }
    mutable std::mutex mu;
    std::set<std::string> names;
};

TEST(RunHooks, ToolActiveHookOffersActivatedToolsFromTheNextCall) {
    ModelPeer peer;
    peer.script({streamed_calls({{"lookup", R"({"q":"x"})"}}), streamed_text({"done"})});
    auto store = std::make_shared<OneDeferredTool>();
    // Activation happens while the first turn's tool runs, after request 0 has gone out, so
    // request 1 is the earliest that can offer mcp_x. The tool itself is registered with the agent
    // from the start; the hook limits what is offered.
    auto agent = build_agent(row_for(peer), "", {tool("lookup", [&](const njson&, ka::ToolContext&) {
                                                     std::lock_guard lk(store->mu);
                                                     store->names.insert("mcp_x");
                                                 }),
                                                 tool("mcp_x")});
    auto run = stream_run(agent, {std::make_shared<ToolActiveHook>("req-1", "chat-1", store, true)});
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(peer.requests().size(), 2u);
    // Returns the offered tool names of request i and its messages as one text, so that the note
    // can be searched for wherever it was placed.
    auto offered = [&](std::size_t i) {
        std::vector<std::string> names;
        auto body = njson::parse(peer.requests()[i].body);
        for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
        return std::pair{names, body["messages"].dump()};
    };
    auto [first_tools, first_messages] = offered(0);
    EXPECT_EQ(first_tools, (std::vector<std::string>{"lookup"}));
    EXPECT_NE(first_messages.find("- mcp_x — does x"), std::string::npos) << first_messages;
    EXPECT_NE(first_messages.find("deferred-tools"), std::string::npos);
    auto [second_tools, second_messages] = offered(1);
    EXPECT_EQ(second_tools, (std::vector<std::string>{"lookup", "mcp_x"}));
    // The second request resends the conversation, so the missing note shows that it was added to
    // the first call only and not written into the history.
    EXPECT_EQ(second_messages.find("deferred-tools"), std::string::npos);
}

// ---- the run context

TEST(AiRunContext, ImagesCopiesAndRebuilds) {
    ModelPeer peer;
    // The counter and the failure switch are shared with the builder by pointer, so the test can
    // read one and flip the other after the builder has been handed over.
    auto builds = std::make_shared<int>(0);
    auto fail = std::make_shared<bool>(false);
    auto builder = std::make_shared<const AgentBuildFn>(
        [&peer, builds, fail](const std::string& req_id) -> boost::asio::awaitable<ka::Agent> {
            // Throws before the counter is raised, so builds counts only agents that were really
            // made.
            if (*fail) throw Error("unknown req_id: " + req_id);
            ++*builds;
            // Putting the request id in the model name makes a rebuilt agent recognisable and
            // proves which id the builder was called with.
            co_return build_agent(row_for(peer, "rebuilt-" + req_id), "", {});
        });
    CancellationToken cancel;
    auto first = AiRunContext::make("req-1", build_agent(row_for(peer), "", {}), "look", AiRunFlags{},
                                  4, nullptr, 2, std::string("chat-1"), builder, {Message::user("[输出语言] x")}, cancel);
    // regex_match tests the whole string, so the id must be exactly 21 lower-case hexadecimal
    // digits.
    EXPECT_TRUE(std::regex_match(first.run_id, std::regex("[0-9a-f]{21}"))) << first.run_id;
    EXPECT_EQ(first.fold_count->load(), 0u);
    EXPECT_FALSE(first.stop.is_cancelled());

    auto text_only = std::get<kiln_core::UserMessage>(first.prompt_message());
    ASSERT_EQ(text_only.content.size(), 1u);
    EXPECT_EQ(std::get<kiln_core::Text>(text_only.content[0]).text, "look");
    EXPECT_EQ(first.drop_prompt_images(), 0u);

    auto image = [](std::string data) {
        kiln_core::Image i;
        i.data = kiln_core::DocumentSourceKind::base64(std::move(data));
        return kiln_core::UserContent(i);
    };
    // The context is moved into the new one, so first must not be used after this line.
    AiRunContext ctx = std::move(first).with_prompt_images({image("AAA"), image("BBB")});
    auto with_images = std::get<kiln_core::UserMessage>(ctx.prompt_message());
    // One text part and two images. The text comes first and the images keep their order, which
    // puts BBB at index 2.
    ASSERT_EQ(with_images.content.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<kiln_core::Text>(with_images.content[0]));
    EXPECT_EQ(std::get<kiln_core::Image>(with_images.content[2]).data.text, "BBB");

    // A rebuilt copy keeps the run id and shares history, fold count and both tokens.
    ctx.history->messages.push_back(Message::user("earlier"));
    // The rebuilt copy, held behind a pointer (a run context has no empty state).
    auto rebuild = [](const AiRunContext& c) {
        return test::run_async([&c]() -> boost::asio::awaitable<std::shared_ptr<AiRunContext>> {
            co_return std::make_shared<AiRunContext>(co_await c.with_rebuilt_agent());
        }());
    };
    auto held = rebuild(ctx);
    AiRunContext& copy = *held;
    EXPECT_EQ(*builds, 1);
    EXPECT_EQ(copy.run_id, ctx.run_id);
    // Only the copy gets the newly built agent; the next check shows that the source keeps its own
    // model.
    EXPECT_EQ(copy.agent.config.model->model_name, "rebuilt-req-1");
    EXPECT_EQ(ctx.agent.config.model->model_name, "gpt-4o");
    EXPECT_EQ(copy.history.get(), ctx.history.get());
    // A fold counted through the copy must show in the original, because both hold the same
    // counter. The stop token below is shared in the same way.
    copy.fold_count->fetch_add(1);
    EXPECT_EQ(ctx.fold_count->load(), 1u);
    copy.stop.cancel();
    EXPECT_TRUE(ctx.stop.is_cancelled());
    // This is the caller's own token, passed to make(). Cancelling it reaches even a copy derived
    // from the context, so a rebuild does not detach a run from its caller.
    cancel.cancel();
    EXPECT_TRUE(copy.cancel.is_cancelled());
    EXPECT_EQ(copy.prompt_image_count(), 2u);
    EXPECT_EQ(copy.chat_id, std::optional<std::string>("chat-1"));
    EXPECT_EQ(copy.addon_messages.size(), 1u);

    // Dropping images of one copy leaves the other's list alone.
    EXPECT_EQ(ctx.drop_prompt_images(), 2u);
    EXPECT_EQ(std::get<kiln_core::UserMessage>(ctx.prompt_message()).content.size(), 1u);
    EXPECT_EQ(copy.prompt_image_count(), 2u);

    // A failing builder: its error, the source unchanged.
    *fail = true;
    // The builder's exception must come out of the rebuild unchanged. ADD_FAILURE covers the case
    // where nothing is thrown, which would otherwise pass silently.
    try {
        (void)rebuild(ctx);
        ADD_FAILURE() << "expected the builder's error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "unknown req_id: req-1");
    }
    EXPECT_EQ(ctx.agent.config.model->model_name, "gpt-4o");
}

TEST(AiRunContext, ReachesToolsThroughTheToolContext) {
    ModelPeer peer;
    peer.script({streamed_calls({{"whoami", "{}"}, {"whoami", "{\"again\":1}"}}), streamed_text({"done"})});
    std::vector<std::string> seen;
    auto agent = build_agent(
        row_for(peer), "", {tool("whoami", [&](const njson&, ka::ToolContext& c) {
            // The tool context is looked up by type, so require must name the very type that was
            // inserted: the shared pointer, not the context itself.
            seen.push_back(c.require<std::shared_ptr<AiRunContext>>()->req_id);
        })});
    auto shared = std::make_shared<AiRunContext>(AiRunContext::make(
        "req-9", agent, "go", AiRunFlags{true, true, true, true, true, true}, 100, nullptr, 4, std::nullopt, nullptr, {}, {}));
    ka::ToolContext ctx;
    // Must happen before the tool context is moved into the run, as the tools see only what it
    // holds then.
    ctx.insert(shared);
    auto run = stream_run(shared->agent, {}, std::move(ctx));
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"req-9", "req-9"}));
    // Without it the call fails as a tool error; the run goes on.
    ModelPeer bare;
    bare.script({streamed_calls({{"whoami", "{}"}}), streamed_text({"done"})});
    auto lonely = build_agent(row_for(bare), "", {tool("whoami", [&](const njson&, ka::ToolContext& c) {
                                                                      // With nothing of that type stored, require throws
                                                                      // inside the action. The model is told only "the
                                                                      // tool failed", without the cause.
                                                                      c.require<std::shared_ptr<AiRunContext>>();
                                                                  })});
    auto failed = stream_run(lonely, {});
    EXPECT_EQ(failed.error, "");
    // at(1) throws if there was no second request, so this line also proves that the run survived
    // the failed tool.
    auto second = njson::parse(bare.requests().at(1).body);
    EXPECT_EQ(tool_messages(second).at(0)["content"], "the tool failed");
}

// ---- role preambles

TEST(RolePrompts, FormatLinesAndPlaceholders) {
    struct Case {
        std::string name;
        std::string text;
        std::string first_line;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {"main", prompts::render_main_prompt(1), "你是 Velmora 主助手。", "3. 不要替用户修改审批策略，也不要反驳已被允许的步骤。"},
        {"direct", std::string(prompts::direct_prompt()), "你是Velmora助手。", ""},
        {"router titled", prompts::render_router_prompt(false), "",
         R"({ "task_kind": "direct_answer" | "multi_step", "goal": string | null, "language": string })"},
        {"router untitled", prompts::render_router_prompt(true), "",
         R"({ "task_kind": "direct_answer" | "multi_step", "goal": string | null, "language": string, "title": string })"},
        {"audit", std::string(prompts::audit_prompt()), "你是操作审核员。",
         R"({ "allow": true | false, "reason": "拒绝原因，一句话说清踩了哪条；allow 为 true 时留空字符串", "checked": "做过哪些核实及结果，一句话；没核实留空字符串" })"},
        {"alert", std::string(prompts::alert_prompt()), "你是Velmora告警诊断助手。", ""},
        {"discover", std::string(prompts::discover_prompt()), "你是Velmora指标探索助手。", ""},
        {"supervise", std::string(prompts::supervise_prompt()), "你是本地命令的执行监督员。",
         R"({ "action": "wait" | "kill" | "detach", "wait_seconds": 数字，仅 action 为 wait 时有意义，其它情况给 0, "reason": "一句话说清依据，语言遵循 [输出语言]", "wake_patterns": ["成功或失败的标志子串", "..."]，仅 action 为 wait 时有意义，其它情况给 [] })"},
        {"suggest", std::string(prompts::suggest_prompt()), "", R"(```)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.text.ends_with("\n"));
        EXPECT_FALSE(c.text.ends_with("\n\n"));
        // Drops the one closing newline checked above; otherwise rfind would find it and the last
        // line would come out empty.
        std::string body = c.text.substr(0, c.text.size() - 1);
        const std::string first = body.substr(0, body.find('\n'));
        // Works for a one-line body too: rfind gives npos, and adding one wraps to 0, so the whole
        // body is taken.
        const std::string last = body.substr(body.rfind('\n') + 1);
        // An empty expectation in the table switches the check off for that prompt; it does not
        // demand an empty line.
        if (!c.first_line.empty()) EXPECT_EQ(first, c.first_line);
        if (!c.last_line.empty()) EXPECT_EQ(last, c.last_line);
        // The supervise prompt is exempt because it is still a template: its tool names are filled
        // in when the agent is built, and the holders it must contain are checked at the end of
        // this test.
        if (c.name != "supervise") EXPECT_EQ(c.text.find("{{"), std::string::npos);
    }
    const std::string main = prompts::render_main_prompt(1);
    // The line breaks on both sides require the mode text to stand on a line of its own. A mode of
    // 7 yields the request-approval text instead.
    EXPECT_NE(main.find("\n当前模式：替我审批——只有审核模型判定有风险的操作才请求批准，其余自动执行。\n"), std::string::npos);
    EXPECT_NE(prompts::render_main_prompt(7).find("当前模式：请求批准——"), std::string::npos);
    EXPECT_NE(main.find("本应用（Velmora）"), std::string::npos);
    // The title rule only when the chat still needs a title.
    EXPECT_NE(prompts::render_router_prompt(true).find(std::string(prompts::router_title_rule()) + "\n只输出 JSON，不含多余文字：\n"),
              std::string::npos);
    EXPECT_EQ(prompts::render_router_prompt(false).find("title："), std::string::npos);
    for (std::string_view holder : {"{{shell_tools}}", "{{tool_list}}", "{{tool_log}}", "{{tool_kill}}"}) {
        EXPECT_NE(prompts::supervise_prompt().find(holder), std::string_view::npos) << holder;
    }
}

// ---- the suggestion agent

TEST(AgentSuggestBuild, PreambleToolsAndUserPrompt) {
    ModelPeer peer;
    peer.script({streamed_text({R"({"suggest_list": ["ls -la", "ls -lh"]})"})});
    // The "o3" row makes the request carry a reasoning effort, which shows below that thinking is
    // turned down.
    auto agent = AgentSuggest::build_ai_agent(row_for(peer, "o3"), {tool("web_search")});
    auto run = stream_run(agent, {});
    ASSERT_EQ(run.items.size(), 1u);
    EXPECT_EQ(AgentSuggest::parse_list(run.items[0].substr(6), 5), (std::vector<std::string>{"ls -la", "ls -lh"}));
    auto body = njson::parse(peer.requests().at(0).body);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"][0]["text"], std::string(prompts::suggest_prompt()));
    EXPECT_EQ(body["reasoning_effort"], "minimal");  // thinking off from the template
    EXPECT_EQ(body["tools"][0]["function"]["name"], "web_search");

    // The map has to cover every holder of the user template, since render leaves unknown ones in
    // place and the search for "{{" below would then find them. Empty values count as filled.
    const prompts::Vars vars = {{"terminal_kind", "ssh"},   {"shell_kind", ""},        {"device", "web-1 (Debian 12)"},
                                {"history", "cd /srv"},     {"suggest_count", "3"},    {"recent_output", "$ ls"},
                                {"alt_screen", "false"},    {"current_line", "git st"}, {"instruction", ""},
                                {"web_search_note", "无"}};
    const std::string user = AgentSuggest::render_user_prompt(vars);
    EXPECT_EQ(user.find("{{"), std::string::npos);
    EXPECT_TRUE(user.starts_with("连接类型（terminal_kind）：\nssh\n\n"));
    EXPECT_NE(user.find("当前输入行（current_line，"), std::string::npos);
    EXPECT_NE(user.find("\ngit st\n\n"), std::string::npos);
    EXPECT_TRUE(user.ends_with("\n"));
}

class ProcessTools final : public ShellProcessTools {
public:
    std::vector<ka::DynamicTool> build_tools() const override {
        // The order matters: the preamble lists the tools and the request offers them in this same
        // order. The descriptions, "tool" plus the name, turn up in the preamble lines.
        return {tool("shell_process_list"), tool("shell_process_log"), tool("shell_process_kill")};
    }
};

class Process final : public ShellProcessView {
public:
    explicit Process(std::string out) : out_(std::move(out)) {}
    std::string output() const override { return out_; }
    std::string summary_text() const override { return "状态: 运行中 pid=42 已运行 12s"; }

private:
    std::string out_;
};

TEST(AgentSuperviseBuild, PreambleToolsAndUserPrompt) {
    ModelPeer peer;
    // The blank pattern and the padded one check that a streamed answer goes through the same
    // trimming as the parser table: only "done" remains.
    peer.script({streamed_text({R"({"action": "wait", "wait_seconds": 5, "wake_patterns": [" done ", ""]})"})});
    AgentSupervise supervise(std::make_shared<ProcessTools>());
    EXPECT_EQ(supervise.name(), "AgentSupervise");
    auto run = stream_run(supervise.build_ai_agent(row_for(peer, "o3")), {});
    ASSERT_EQ(run.items.size(), 1u);
    auto decision = AgentSupervise::parse_decision(run.items[0].substr(6));
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->wake_patterns, (std::vector<std::string>{"done"}));
    auto body = njson::parse(peer.requests().at(0).body);
    const std::string system = body["messages"][0]["content"][0]["text"];
    // The expected text is built from the same template, so this checks the values filled in: one
    // "- name: description" line per tool, joined without a trailing newline, and the three names
    // on their own.
    EXPECT_EQ(system, prompts::render(prompts::supervise_prompt(),
                                      {{"shell_tools", "- shell_process_list: tool shell_process_list\n"
                                                       "- shell_process_log: tool shell_process_log\n"
                                                       "- shell_process_kill: tool shell_process_kill"},
                                       {"tool_list", "shell_process_list"},
                                       {"tool_log", "shell_process_log"},
                                       {"tool_kill", "shell_process_kill"}}));
    EXPECT_NE(system.find("\n- shell_process_kill: tool shell_process_kill\n"), std::string::npos);
    EXPECT_EQ(system.find("{{"), std::string::npos);
    EXPECT_EQ(body["reasoning_effort"], "minimal");  // thinking off
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"shell_process_list", "shell_process_log", "shell_process_kill"}));

    // Two versions of the same hundred lines differ only in line ends, and both must give the same
    // tail, which shows that CR before LF is not kept.
    std::string hundred;
    std::string hundred_crlf;
    for (int i = 1; i <= 100; ++i) {
        hundred += "line " + std::to_string(i) + "\n";
        hundred_crlf += "line " + std::to_string(i) + "\r\n";
    }
    std::string last60;
    for (int i = 41; i <= 100; ++i) last60 += (i > 41 ? "\n" : "") + ("line " + std::to_string(i));
    struct Case {
        std::string output;
        std::size_t seen;
        std::optional<std::string> goal;
        std::string want;
    };
    const std::string head = "[被监督的本地命令]\n第 3 轮判定\n终端类型: bash\n状态: 运行中 pid=42 已运行 12s\n";
    // seen is a byte offset into the output, while the new part is counted in characters. Offset 1
    // falls inside the two-byte é, so counting starts at byte 2 and finds CR, LF, a and b: 4. An
    // offset of 5000 lies past the 792 bytes of the hundred lines and gives 0. A blank goal drops
    // its section, any other is trimmed.
    const Case cases[] = {
        {"", 0, std::string("   "), "[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 0\n\n[最近 0 行回显]\n（暂无任何输出）"},
        {hundred, 5000, std::nullopt, "[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 0\n\n[最近 60 行回显]\n" + last60},
        // Counting starts at the next character boundary; CR before LF is dropped.
        {"\xc3\xa9\r\nab", 1, std::string(" fix the build "),
         "[Current Goal]\nfix the build\n\n[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 4\n\n[最近 2 行回显]\n\xc3\xa9\nab"},
        {hundred_crlf, 5000, std::nullopt, "[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 0\n\n[最近 60 行回显]\n" + last60},
        // A lone line feed is one blank line; a blank line before the end is kept,
        // and a CR the output ends on (no LF after it) stays.
        {"\n", 0, std::nullopt, "[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 1\n\n[最近 1 行回显]\n（暂无任何输出）"},
        {"a\n\n\r", 0, std::nullopt, "[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 4\n\n[最近 3 行回显]\na\n\n\r"},
        {"a\r\n\n", 0, std::nullopt, "[用户]\nbuild it\n\n" + head + "本轮新增输出字数: 4\n\n[最近 2 行回显]\na\n"},
    };
    for (const auto& c : cases) {
        // 3 is the round shown in the heading and 60 the most lines of output to include; shorter
        // outputs report their real number of lines.
        EXPECT_EQ(AgentSupervise::build_user_prompt(Process(c.output), "bash", 3, c.seen, 60, "build it", c.goal), c.want);
    }
}

}  // namespace
}  // namespace velmora
