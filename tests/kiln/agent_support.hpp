// Shared pieces of the agent driver tests: chat-completions answers for the
// scripted model peer, in-process tools with set delays and failures, a hook
// whose verdicts a test sets per event, and run helpers that show items as text.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kiln/agent/drive.hpp"
#include "kiln/core/providers/openai/model.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_agent::test {

using njson = nlohmann::json;
using velmora::test::ModelPeer;
using velmora::test::Transcript;

// ---- answers

inline std::string chunk(const njson& delta, const njson& finish = nullptr) {
    // The finish argument defaults to JSON null, so an ordinary delta goes out with
    // "finish_reason": null and only the closing chunk of a turn names a reason.
    njson c = {{"id", "chatcmpl-1"},
               {"object", "chat.completion.chunk"},
               {"model", "gpt-4o"},
               {"choices", njson::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    // The blank line ends one server-sent event; without it this chunk would run into the next
    // one.
    return "data: " + c.dump() + "\n\n";
}
// Token counts travel in an event of their own with an empty choices array, so a reader must not
// assume that choices[0] exists. The total is derived: 10 in and 5 out give 15.
inline std::string usage_chunk(int in, int out) {
    njson c = {{"id", "chatcmpl-1"},
               {"object", "chat.completion.chunk"},
               {"model", "gpt-4o"},
               {"choices", njson::array()},
               {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}};
    return "data: " + c.dump() + "\n\n";
}
// Wraps ready-made events as an event-stream answer. Passing done = false leaves out the closing
// [DONE] event, which lets a test end a stream without its terminator.
inline Transcript sse(std::vector<std::string> pieces, bool done = true) {
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    for (auto& p : pieces) t.pieces.push_back({std::move(p), 0});
    if (done) t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}
// Opens a streamed tool call: this fragment alone carries the id and the name, with empty
// arguments that args_piece then fills.
inline std::string name_piece(int index, std::string id, std::string name) {
    return chunk({{"tool_calls", njson::array({{{"index", index}, {"id", id}, {"type", "function"},
                                                 {"function", {{"name", name}, {"arguments", ""}}}}})}});
}
// Carries no id or name, so the index is what ties the text to the call opened by name_piece. The
// text is sent as given and need not be valid JSON.
inline std::string args_piece(int index, std::string args) {
    return chunk({{"tool_calls", njson::array({{{"index", index}, {"function", {{"arguments", args}}}}})}});
}
// A streamed turn that calls tools (name, arguments) in one assistant turn.
inline Transcript streamed_calls(std::vector<std::pair<std::string, std::string>> calls) {
    std::vector<std::string> p;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Indexes count from 0 but ids from 1, so calls[0] is sent as index 0 with id "call_1".
        p.push_back(name_piece(static_cast<int>(i), "call_" + std::to_string(i + 1), calls[i].first));
        p.push_back(args_piece(static_cast<int>(i), calls[i].second));
    }
    // The finish reason follows the last argument text, and usage follows the finish. Two calls
    // therefore make four fragments, a finish chunk, a usage chunk and [DONE], seven pieces in
    // all.
    p.push_back(chunk(njson::object(), "tool_calls"));
    p.push_back(usage_chunk(10, 5));
    return sse(std::move(p));
}
// Each string becomes its own content event, so the caller decides where the text is split. {"a",
// "b"} gives two content events, then the "stop" chunk, the usage chunk and [DONE].
inline Transcript streamed_text(std::vector<std::string> texts) {
    std::vector<std::string> p;
    for (auto& t : texts) p.push_back(chunk({{"content", t}}));
    p.push_back(chunk(njson::object(), "stop"));
    p.push_back(usage_chunk(20, 3));
    return sse(std::move(p));
}
// Builds the unstreamed form of an answer: one JSON body in a single piece, with length framing
// instead of the framing that sse leaves at its default.
inline Transcript whole(njson message, std::string finish) {
    njson body = {{"id", "chatcmpl-w"},
                  {"object", "chat.completion"},
                  {"model", "gpt-4o"},
                  {"choices", njson::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                  {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}, {"total_tokens", 9}}}};
    Transcript t;
    t.headers.emplace_back("content-type", "application/json");
    t.framing = Transcript::Framing::Length;
    t.pieces.push_back({body.dump(), 0});
    return t;
}
// Numbers the ids as streamed_calls does ("call_1", "call_2"), so a test can expect the same ids
// from either form. Arguments stay a JSON string inside the body, so malformed argument text can
// be sent too.
inline Transcript whole_calls(std::vector<std::pair<std::string, std::string>> calls) {
    njson tc = njson::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        tc.push_back({{"id", "call_" + std::to_string(i + 1)}, {"type", "function"},
                      {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
    }
    return whole({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", tc}}, "tool_calls");
}
inline Transcript whole_text(std::string text) { return whole({{"role", "assistant"}, {"content", text}}, "stop"); }

// ---- tools

struct ToolLog {
    // Guards events only; the two counters are atomics and are changed without it.
    std::mutex mu;
    std::vector<std::string> events;  // "start:name", "end:name"
    // Number of tool bodies between their start and end entries right now; peak keeps the highest
    // value this has reached.
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    void add(std::string e) {
        std::lock_guard lk(mu);
        events.push_back(std::move(e));
    }
    // Returns a copy made under the lock, so the caller can walk it while tools still add entries.
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return events;
    }
};

// A dynamic tool that waits `delay_ms`, then answers "name:{args}" or fails.
inline DynamicTool test_tool(std::string name, std::shared_ptr<ToolLog> log, int delay_ms = 0, bool fail = false) {
    // The captures live in the closure and not in the coroutine frame, so the callable must
    // outlive every awaitable it returns. The shared pointer keeps the log alive as long as the
    // tool.
    return DynamicTool(
        name, "test tool " + name, Value::parse(R"({"type":"object"})"),
        [name, log, delay_ms, fail](Value args, ToolContext&) -> asio::awaitable<ToolOutcome> {
            log->add("start:" + name);
            // The value of the increment itself is used, since a separate read could already
            // include another tool's change.
            int now = ++log->running;
            int peak = log->peak.load();
            // Raises peak to at least now. A failed exchange reloads peak, so with now = 3 a
            // rival's 2 leads to another try, while a rival's 4 ends the loop and the higher value
            // stays.
            while (now > peak && !log->peak.compare_exchange_weak(peak, now)) {
            }
            // With no delay the body never suspends, so on a single thread such tools cannot
            // overlap and peak stays at 1. A test of concurrency needs a positive delay.
            if (delay_ms > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
                co_await t.async_wait(asio::use_awaitable);
            }
            // The count drops and the end entry is written before the failure is thrown, so a
            // failing tool leaves the log as balanced as a successful one.
            --log->running;
            log->add("end:" + name);
            if (fail) throw Error("boom");
            co_return ToolOutcome::success(ToolOutput::text(name + ":" + args.dump()));
        });
}

// ---- a scripted hook

class ScriptedHook final : public AgentHook {
public:
    // A default Script interferes with nothing: each handler falls back to its continue or default
    // action. The vectors are used up in order, while the maps and select give the same answer
    // every time.
    struct Script {
        std::vector<InvalidToolCallAction> invalid;  // one per invalid call, then Continue
        std::map<std::string, ToolCallAction> tool_calls;  // by tool name
        std::map<std::string, ToolResultAction> tool_results;
        std::optional<int> cancel_text_delta;  // 1-based
        std::vector<ModelTurnAction> turns;
        std::vector<CompletionCallAction> completion_calls;
        std::optional<ModelHandle> select;
        bool observe = true;
    };
    // The script, cursors and records sit behind a shared pointer, so copies of the hook advance
    // the same cursors and a test can read seen() from the copy it kept.
    explicit ScriptedHook(Script s) : s_(std::make_shared<Shared>()) { s_->script = std::move(s); }

    ModelSelectionAction on_model_select(const ModelSelectContext&) override {
        if (s_->script.select) return ModelSelectionAction::use(*s_->script.select);
        return {};
    }
    asio::awaitable<InvalidToolCallAction> on_invalid_tool_call(HookContext&, const InvalidToolCallContext& c) override {
        // The arguments are optional here; when absent, the entry is just "invalid:" and the name,
        // with no trailing space.
        s_->seen.push_back("invalid:" + c.tool_name + (c.arguments ? " " + *c.arguments : ""));
        auto& v = s_->script.invalid;
        // The cursor moves only when an entry is handed out, so calls past the end of the list all
        // get the continue action.
        if (s_->invalid_i < v.size()) co_return v[s_->invalid_i++];
        co_return InvalidToolCallAction::cont();
    }
    asio::awaitable<ToolCallAction> on_tool_call(HookContext&, const ToolCallView& v) override {
        s_->seen.push_back("tool_call:" + v.name + " " + v.arguments);
        // Looked up by name and not used up, so repeated calls of one tool get the same action.
        if (auto it = s_->script.tool_calls.find(v.name); it != s_->script.tool_calls.end()) co_return it->second;
        co_return ToolCallAction::cont();
    }
    // Leaves no entry in seen, unlike on_tool_call; on_completion_call does not record either.
    asio::awaitable<ToolResultAction> on_tool_result(HookContext&, const ToolResultView& v) override {
        if (auto it = s_->script.tool_results.find(v.name); it != s_->script.tool_results.end()) co_return it->second;
        co_return ToolResultAction::cont();
    }
    asio::awaitable<CompletionCallAction> on_completion_call(HookContext&, const CompletionCallView&) override {
        auto& v = s_->script.completion_calls;
        if (s_->cc_i < v.size()) co_return v[s_->cc_i++];
        co_return CompletionCallAction::cont();
    }
    asio::awaitable<ObservationAction> on_text_delta(HookContext&, const TextDeltaView& v) override {
        ++s_->text_deltas;
        // Recorded before the cancel check, so the delta that triggers the cancel is in seen as
        // well. With cancel_text_delta = 2 the first delta passes, and the second is recorded and
        // then cancelled.
        s_->seen.push_back("text:" + v.delta + "|" + v.aggregated);
        if (s_->script.cancel_text_delta && s_->text_deltas == *s_->script.cancel_text_delta) {
            co_return ObservationAction::cancelled("enough text");
        }
        co_return ObservationAction{};
    }
    asio::awaitable<ModelTurnAction> on_model_turn_finished(HookContext&, ModelTurnView) override {
        s_->seen.push_back("turn_finished");
        auto& v = s_->script.turns;
        if (s_->turn_i < v.size()) co_return v[s_->turn_i++];
        co_return ModelTurnAction{};
    }
    asio::awaitable<ObservationAction> on_stream_response_finish(HookContext&, const StreamFinishView&) override {
        s_->seen.push_back("stream_finish");
        co_return ObservationAction{};
    }
    // One switch for all event kinds: observe = false declines every kind alike.
    bool observes(HookEventKind) const override { return s_->script.observe; }

    // Returns a copy, but no lock guards the list, so read it once the run is over.
    std::vector<std::string> seen() const { return s_->seen; }

private:
    struct Shared {
        Script script;
        std::vector<std::string> seen;
        // Next unused entry of invalid, turns and completion_calls. Like text_deltas they are
        // never reset, so a hook reused for a second run goes on where the first stopped.
        std::size_t invalid_i = 0, turn_i = 0, cc_i = 0;
        int text_deltas = 0;
    };
    std::shared_ptr<Shared> s_;
};

// ---- fixture and runs

struct Fixture {
    // Members are initialised in declaration order: the client needs the peer's URL and the model
    // needs the client, so peer must stay first. It is also destroyed last.
    ModelPeer peer;
    std::shared_ptr<ToolLog> log = std::make_shared<ToolLog>();
    kiln_core::Client client = kiln_core::ClientBuilder(peer.url(), kiln_core::ApiKey::bearer("sk-1")).build();
    std::shared_ptr<kiln_core::CompletionModel> model =
        std::make_shared<kiln_core::providers::openai::GenericCompletionModel>(client, "gpt-4o",
                                                                              kiln_core::providers::openai::Flavour::openai());

    // Starts a fresh builder on the shared client each time, so settings made on one builder do
    // not reach the next.
    AgentBuilder builder() { return agent_for_client(client, ProviderKind::OpenAI, "gpt-4o"); }
    Agent agent_with(std::vector<DynamicTool> tools, std::uint64_t max_turns = 3) {
        auto b = builder();
        b.dynamic_tools(std::move(tools)).max_turns(max_turns);
        return std::move(b).build();
    }
    // The peer records a request once it has answered it.
    njson body(std::size_t i) const {
        // Waits until entry i exists, i counting from 0, so body(0) needs one recorded request. If
        // the wait ends without it, at(i) throws instead of reading past the end.
        velmora::test::eventually([&] { return peer.requests().size() > i; });
        return njson::parse(peer.requests().at(i).body);
    }
    std::size_t request_count() const {
        // The condition is never true, so this is a plain wait of 20 ms that gives a late,
        // unwanted request time to show up before counting.
        velmora::test::eventually([&] { return false; }, std::chrono::milliseconds(20));
        return peer.requests().size();
    }
};

// Turns one stream result into a short tagged string, so a test can compare a whole run with a
// list of strings.
inline std::string describe(const StreamResult& r) {
    if (auto* e = std::get_if<StreamingError>(&r)) return std::string("error: ") + e->what();
    const auto& i = std::get<MultiTurnStreamItem>(r);
    using K = MultiTurnStreamItem::Kind;
    switch (i.kind) {
        case K::Assistant: {
            // The kind says which pointer of the item is set, so each case dereferences only the
            // one that belongs to it.
            const auto& c = *i.assistant;
            if (auto* t = std::get_if<kiln_core::Text>(&c)) return "text:" + t->text;
            if (auto* tc = std::get_if<kiln_core::streamed::ToolCall>(&c)) return "call:" + tc->tool_call.function.name;
            if (auto* d = std::get_if<kiln_core::streamed::ToolCallDelta>(&c)) {
                return std::string(d->content.kind == kiln_core::ToolCallDeltaContent::Kind::Name ? "name:" : "args:") +
                       d->content.text;
            }
            if (std::holds_alternative<kiln_core::StreamFinal>(c)) return "final-record";
            // Assistant content of any other type gets this bare tag, so its payload is not
            // visible to a test.
            return "assistant";
        }
        case K::ToolCall: return "tool-call:" + i.tool_call->function.name + " " + i.tool_call->function.arguments.dump();
        case K::ToolResult: {
            const auto& r = *i.tool_result;
            // Shows the first content piece only, and that piece must be text, since std::get
            // throws for another alternative. An empty result shows nothing after the "=".
            std::string t = r.content.empty() ? "" : std::get<kiln_core::Text>(r.content[0]).text;
            return "tool-result:" + r.call.str() + "=" + t;
        }
        case K::CompletionCall: return "completion-call:" + std::to_string(i.completion_call->seq);
        case K::TurnRetried: return "turn-retried:" + std::to_string(i.turn);
        case K::Final: return "final:" + i.final_response->output;
    }
    return "?";
}

// The items in arrival order, plus the final response, which stays null when the run ends without
// one.
struct StreamRun {
    std::vector<std::string> items;
    std::shared_ptr<const PromptResponse> final;
};

inline StreamRun stream_run(StreamingPromptRequest req) {
    // The lambda borrows req by reference, which holds because run_async returns the finished
    // result while this frame is still alive.
    return velmora::test::run_async([&]() -> asio::awaitable<StreamRun> {
        StreamRun out;
        auto s = co_await std::move(req).send();
        // Ends when next() yields nothing. An error is an item like any other: it is noted as
        // "error: ..." and the loop asks again.
        while (auto item = co_await s->next()) {
            out.items.push_back(describe(*item));
            if (auto* i = std::get_if<MultiTurnStreamItem>(&*item); i && i->final_response) out.final = i->final_response;
        }
        co_return out;
    }());
}

// The whole run: the response, or the error text.
inline std::variant<PromptResponse, std::string> prompt_run(AgentRunner runner) {
    // Only PromptError becomes text; another exception type is not caught here, so it is not
    // mistaken for an expected failure.
    return velmora::test::run_async([&]() -> asio::awaitable<std::variant<PromptResponse, std::string>> {
        try {
            co_return co_await PromptRequest(std::move(runner)).extended();
        } catch (const PromptError& e) {
            co_return std::string(e.what());
        }
    }());
}

}  // namespace velmora::kiln_agent::test
