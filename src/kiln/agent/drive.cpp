/*
 * Carries an agent run from its first model request to its final answer. A loop asks the run state
 * for the next step and then sends a model request, executes tool calls or finishes, feeding each
 * result back into that state. How a model turn is made is left to a turn source, one for whole
 * responses and one for streamed ones, and items and errors leave through a sink. A plain request
 * collects the outcome in memory, while a streaming request runs in its own coroutine and passes
 * items through a channel to the reader. Hooks can observe, change or cancel the work along the
 * way.
 */
#include "kiln/agent/drive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/channel_put.hpp"
#include "core/race.hpp"
#include "core/when_all.hpp"
#include "kiln/core/id.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/telemetry/completion.hpp"
#include "kiln/core/telemetry/instrument.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_agent {

namespace log = kiln_core::log;
namespace telemetry = kiln_core::telemetry;
namespace st = kiln_core::streamed;
using kiln_core::Text;

namespace {

constexpr std::string_view kRunnerTarget = "kiln_agent::agent::runner";

MultiTurnStreamItem assistant_item(StreamedAssistantContent c) {
    MultiTurnStreamItem i;
    i.kind = MultiTurnStreamItem::Kind::Assistant;
    i.assistant = std::move(c);
    return i;
}

MultiTurnStreamItem completion_call_item(CompletionCall c) {
    MultiTurnStreamItem i;
    i.kind = MultiTurnStreamItem::Kind::CompletionCall;
    i.completion_call = std::move(c);
    return i;
}

StreamingError prompt_error(PromptError e) { return StreamingError(std::move(e)); }

// Both kinds of chat span share this field list and differ in name. Most fields are filled later,
// as the response and its usage become known.
telemetry::Callsite chat_callsite(std::string name) {
    return telemetry::Callsite{
        std::move(name), "kiln::agent_chat", log::Level::Info,
        {"kiln.completion_parent", "gen_ai.operation.name", "gen_ai.system_instructions", "gen_ai.provider.name",
         "gen_ai.request.model", "gen_ai.response.id", "gen_ai.response.model", "gen_ai.usage.input_tokens",
         "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens", "gen_ai.usage.cache_creation.input_tokens",
         "gen_ai.usage.tool_use_prompt_tokens", "gen_ai.usage.reasoning_tokens", "gen_ai.input.messages",
         "gen_ai.output.messages", "gen_ai.agent.name"}};
}

// Opens a chat span below the agent span and records what is known before the request is sent. A
// disabled span is returned at once, which saves building the system instructions text.
telemetry::Span open_turn_span(const telemetry::Callsite& site, const AgentRunner& runner, const telemetry::Span& parent) {
    auto span = telemetry::Span::make(site, parent);
    if (!span.enabled()) return span;
    span.record("kiln.completion_parent", parent.id());
    span.record("gen_ai.operation.name", site.name);
    if (auto si = telemetry::system_instructions_json(runner.config.preamble, runner.config.capture_content)) {
        span.record("gen_ai.system_instructions", *si);
    }
    span.record("gen_ai.agent.name", runner.agent_name());
    return span;
}

// Absent and empty values are skipped, so a field is not filled with a blank when the provider did
// not report it.
void record_identity(const telemetry::Span& span, const std::string& provider, const std::optional<std::string>& id,
                     const std::optional<std::string>& model) {
    if (!span.enabled()) return;
    if (!provider.empty()) span.record("gen_ai.provider.name", provider);
    if (id && !id->empty()) span.record("gen_ai.response.id", *id);
    if (model && !model->empty()) span.record("gen_ai.response.model", *model);
}
StreamingError completion_error(CompletionError e) { return StreamingError(std::move(e)); }

}  // namespace

PromptResponse final_response_from_content(std::vector<AssistantContent> content, Usage usage,
                                           std::vector<CompletionCall> calls, std::vector<Message> messages) {
    PromptResponse r;
    // The text is read from the content before the next line moves that content away.
    r.output = assistant_text_from_choice(content);
    r.content = std::move(content);
    r.usage = usage;
    r.completion_calls = std::move(calls);
    r.messages = std::move(messages);
    r.output_tool_calls = 0;
    return r;
}

void TurnSource::record_run_level_telemetry(const telemetry::Span& agent_span, const PromptResponse& response,
                                            bool opened, bool record_content) const {
    // A span that belongs to the caller may cover more than this run, so the run's answer and
    // token totals go only on a span the run opened itself.
    if (!opened) return;
    if (record_content) agent_span.record("gen_ai.completion", response.output);
    telemetry::record_token_usage(agent_span, response.usage);
}

// ---- the unary turn

telemetry::Span UnaryTurnSource::open_chat_span(const AgentRunner& runner, const telemetry::Span& agent_span) {
    static const telemetry::Callsite site = chat_callsite("chat");
    auto span = open_turn_span(site, runner, agent_span);
    chain_span(span);
    return span;
}

// Links the spans of a run into one sequence, with 0 meaning that none came before. Tool spans
// pass through here too: with chat 5, tool 8 and chat 11, span 8 follows 5 and span 11 follows 8.
void UnaryTurnSource::chain_span(const telemetry::Span& span) {
    if (!span.enabled()) return;
    if (last_span_ != 0) span.follows_from(last_span_);
    last_span_ = span.id();
}

// Makes one turn from a whole response: send the request, give the response to the run, settle
// invalid tool calls, then let the hooks judge the result. Returning nothing means the drive loop
// may ask for the next step; an error ends the run.
asio::awaitable<std::optional<StreamingError>> UnaryTurnSource::run_model_turn(TurnInputs in, DriveSink&) {
    auto& run = in.run;
    auto& stack = in.runner.hooks;
    kiln_core::CompletionResponse resp;
    try {
        // The provider adopts the chat span as its own while the span is current.
        auto sending = std::move(in.prepared.request).send();
        auto traced = telemetry::instrument(in.chat_span, std::move(sending));
        resp = co_await std::move(traced);
    } catch (const CompletionError& e) {
        co_return completion_error(e);
    }
    // Identity and usage are recorded before the run judges the response, so the span has them
    // even when the turn is refused.
    record_identity(in.chat_span, resp.provider, resp.response_id, resp.model);
    telemetry::record_token_usage(in.chat_span, resp.usage);
    auto r = run.model_response(ModelTurn{resp.choice, resp.identity(), resp.finish_reason, resp.raw_response, resp.usage,
                                          in.prepared.available_tools, in.prepared.allowed_tools});
    // Resolving one invalid tool call can bring up another, so the loop goes on until the run
    // accepts the turn, wants a new prompt or fails.
    for (;;) {
        if (auto* e = std::get_if<PromptError>(&r)) co_return prompt_error(std::move(*e));
        auto& res = std::get<TurnResolution>(r).value;
        auto* invalid = std::get_if<TurnResolution::InvalidToolCall>(&res);
        if (!invalid) break;
        InvalidToolCallAction action = co_await stack.on_invalid_tool_call(in.hooks, invalid->context);
        // Continue means that no hook decided the matter. The runner's setting then chooses
        // between ignoring the call and failing it.
        if (action.kind == InvalidToolCallAction::Kind::Continue) {
            r = in.runner.ignore_invalid_tool_calls ? run.ignore_invalid_tool_call()
                                                    : run.resolve_invalid_tool_call(InvalidToolCallAction::fail());
        } else {
            r = run.resolve_invalid_tool_call(std::move(action));
        }
    }
    auto& res = std::get<TurnResolution>(r).value;
    // The run wants the model asked again. There is no accepted turn to show to hooks, and the
    // next step will carry the new request.
    if (std::holds_alternative<TurnResolution::Reprompt>(res)) co_return std::nullopt;
    const bool capture = in.runner.config.capture_content;
    if (capture) {
        // Records the content the run accepted, which may differ from what the provider sent.
        if (auto accepted = run.accepted_turn_choice()) telemetry::record_model_output(in.chat_span, *accepted, true);
    }
    // The hooks below are handed the raw response, so they are skipped when resolving the turn
    // changed it.
    if (std::get<TurnResolution::Accepted>(res).modified || stack.empty()) co_return std::nullopt;
    auto obs = co_await stack.on_completion_response(in.hooks, CompletionResponseView{in.prompt, resp});
    if (obs.cancel) co_return prompt_error(run.cancel_error(*obs.cancel));
    ModelTurnView view{run.accepted_turn_choice().value_or(std::vector<AssistantContent>{}), resp.identity(),
                       in.hooks.turn, resp.usage, resp.finish_reason};
    auto action = co_await stack.on_model_turn_finished(in.hooks, std::move(view));
    switch (action.kind) {
        case ModelTurnAction::Kind::Continue:
            break;
        case ModelTurnAction::Kind::Retry:
            // A retry needs the run's consent; if the run refuses, its error ends the run.
            if (auto d = run.retry_model_turn(action.text); std::holds_alternative<PromptError>(d)) {
                co_return prompt_error(std::get<PromptError>(std::move(d)));
            }
            break;
        case ModelTurnAction::Kind::Cancel:
            co_return prompt_error(run.cancel_error(action.text.value_or("")));
    }
    co_return std::nullopt;
}

MultiTurnStreamItem UnaryTurnSource::final_item(const PromptResponse& response) {
    MultiTurnStreamItem i;
    i.kind = MultiTurnStreamItem::Kind::Final;
    // A whole response needs no rebuilding, unlike the streamed case, so the run's own answer is
    // copied as it is.
    i.final_response = std::make_shared<const PromptResponse>(response);
    return i;
}

// ---- the streamed turn

StreamingTurnSource::StreamingTurnSource(const HookStack& hooks, std::string agent_name, bool capture_content)
    : agent_name_(std::move(agent_name)),
      capture_(capture_content),
      observe_text_(hooks.observes(HookEventKind::TextDelta)),
      observe_reasoning_(hooks.observes(HookEventKind::ReasoningDelta)),
      observe_tool_call_delta_(hooks.observes(HookEventKind::ToolCallDelta)),
      has_hooks_(!hooks.empty()) {}

telemetry::Span StreamingTurnSource::open_chat_span(const AgentRunner& runner, const telemetry::Span& agent_span) {
    static const telemetry::Callsite site = chat_callsite("chat_streaming");
    return open_turn_span(site, runner, agent_span);
}

// Makes one turn from a stream. Pieces go to the hooks and then to the sink as they arrive, while
// the assembler builds the turn from them. The provider's final record is held back until the
// hooks have judged the finished turn.
asio::awaitable<std::optional<StreamingError>> StreamingTurnSource::run_model_turn(TurnInputs in, DriveSink& sink) {
    auto& run = in.run;
    auto& stack = in.runner.hooks;
    // 1. Open.
    std::unique_ptr<kiln_core::StreamingCompletionResponse> stream;
    try {
        auto opening = std::move(in.prepared.request).stream();
        auto traced = telemetry::instrument(in.chat_span, std::move(opening));
        stream = co_await std::move(traced);
    } catch (const CompletionError& e) {
        co_return completion_error(e);
    }
    StreamedTurnAssembler assembler(in.prepared.available_tools, in.prepared.allowed_tools);
    Usage usage;
    // recorded: the completion call has been entered in the run, which must happen once a turn.
    // terminal: the final record has come. resumed: an invalid tool call was redirected, after
    // which the closing hooks are skipped.
    bool recorded = false, terminal = false, resumed = false;
    std::optional<StreamedAssistantContent> held_final;

    // Enters the call in the run and then announces it. If the run refuses, its error is returned
    // and no item goes out. The raw value stays empty when the stream has no response record.
    auto record_call = [&](Usage u, std::optional<FinishReason> reason) -> asio::awaitable<std::optional<StreamingError>> {
        Value raw = stream->response ? stream->response->raw : Value();
        telemetry::record_token_usage(in.chat_span, u);
        const ResponseIdentity id = stream->identity();
        record_identity(in.chat_span, stream->response ? stream->response->provider : std::string(), id.response_id,
                        std::nullopt);
        auto c = run.record_streamed_completion_call(u, stream->identity(), std::move(reason), std::move(raw));
        if (auto* e = std::get_if<PromptError>(&c)) co_return prompt_error(std::move(*e));
        recorded = true;
        {
            auto emitted = completion_call_item(std::get<CompletionCall>(std::move(c)));
            co_await sink.emit(std::move(emitted));
        }
        co_return std::nullopt;
    };

    // 2. Read the stream.
    for (;;) {
        auto next = co_await stream->next();
        if (!next) break;
        if (auto* e = std::get_if<CompletionError>(&*next)) co_return completion_error(std::move(*e));
        // Nothing may follow the final record. Usage and finish reason have been entered by then,
        // so further content would belong to no recorded call.
        if (terminal) {
            co_return completion_error(
                CompletionError::response("provider stream emitted visible assistant content after its final response"));
        }
        // Kept beside the events made from it: a Forward event is handled by looking at this item
        // again.
        auto current = std::get<StreamedAssistantContent>(std::move(*next));
        std::vector<StreamedTurnEvent> queue;
        try {
            queue = assembler.ingest(current);
        } catch (const CompletionError& e) {
            co_return completion_error(e);
        }
        // One item can give several events, yet it is to reach the sink at most once.
        bool passed = false;
        // Goes by index because the redirect case below appends to the queue while it is being
        // walked, which could invalidate iterators. The event is moved out for the same reason.
        for (std::size_t qi = 0; qi < queue.size(); ++qi) {
            StreamedTurnEvent ev = std::move(queue[qi]);
            switch (ev.kind) {
                case StreamedTurnEvent::Kind::Forward: {
                    // The hook runs before the item is emitted, so a cancel keeps this piece from
                    // the reader.
                    if (const auto* t = std::get_if<Text>(&current); t && observe_text_) {
                        auto a = co_await stack.on_text_delta(in.hooks, TextDeltaView{t->text, assembler.text()});
                        if (a.cancel) co_return prompt_error(run.cancel_error(*a.cancel));
                    } else if (const auto* rd = std::get_if<st::ReasoningDelta>(&current); rd && observe_reasoning_) {
                        const ReasoningPart* part = nullptr;
                        // Looks for the unfinished part with this delta's key, so that the hook
                        // gets the text gathered for it along with the new piece. Finished parts
                        // with the same key are passed over.
                        for (const auto& p : assembler.reasoning_parts()) {
                            if (!p.complete && p.key == rd->correlation_id) part = &p;
                        }
                        if (!part) {
                            co_return completion_error(CompletionError::response(
                                "reasoning delta `" + rd->correlation_id + "` was ingested without a pending aggregate"));
                        }
                        auto a = co_await stack.on_reasoning_delta(
                            in.hooks, ReasoningDeltaView{rd->correlation_id, rd->reasoning, part->text});
                        if (a.cancel) co_return prompt_error(run.cancel_error(*a.cancel));
                    }
                    if (!passed) {
                        passed = true;
                        {
            auto emitted = assistant_item(current);
            co_await sink.emit(std::move(emitted));
        }
                    }
                    break;
                }
                case StreamedTurnEvent::Kind::ToolCallDelta: {
                    if (observe_tool_call_delta_) {
                        const bool name = ev.delta.kind == kiln_core::ToolCallDeltaContent::Kind::Name;
                        // A delta carries either a name or argument text. A name piece \"search\"
                        // reaches the hook with empty arguments; an argument piece reaches it
                        // without a name.
                        const std::string args = name ? std::string() : ev.delta.text;
                        const std::optional<std::string> name_piece =
                            name ? std::optional<std::string>(ev.delta.text) : std::nullopt;
                        auto a = co_await stack.on_tool_call_delta(
                            in.hooks, ToolCallDeltaView{ev.internal_call_id, args, name_piece});
                        if (a.cancel) co_return prompt_error(run.cancel_error(*a.cancel));
                    }
                    {
            auto emitted = assistant_item(st::ToolCallDelta{ev.delta, ev.internal_call_id});
            co_await sink.emit(std::move(emitted));
        }
                    break;
                }
                case StreamedTurnEvent::Kind::InvalidToolCall: {
                    const StreamedInvalidToolCall& call = *ev.invalid;
                    PartialStreamedTurn partial = assembler.partial_turn(stream->message_id);
                    // Failing is the starting choice. It stands when there are no hooks, and a
                    // hook answer of Continue is turned back into it.
                    InvalidToolCallAction action = InvalidToolCallAction::fail();
                    if (has_hooks_) {
                        const InvalidToolCallContext context = run.streamed_invalid_tool_call_context(partial, call);
                        action = co_await stack.on_invalid_tool_call(in.hooks, context);
                        if (action.kind == InvalidToolCallAction::Kind::Continue) action = InvalidToolCallAction::fail();
                    }
                    auto res = run.resolve_streamed_invalid_tool_call(partial, call, std::move(action));
                    if (auto* e = std::get_if<PromptError>(&res)) co_return prompt_error(std::move(*e));
                    auto& resolution = std::get<StreamedResolution>(res);
                    if (resolution.redirected) {
                        resumed = true;
                        // The waiting call goes on under the tool name the hook chose. The events
                        // this releases join the queue and are handled by the same loop.
                        for (auto& more : assembler.resolve_pending_invalid(resolution.tool_name)) {
                            queue.push_back(std::move(more));
                        }
                        // Leaves the switch, not the loop, so the events just added are still
                        // processed.
                        break;
                    }
                    // Abandoned: drain the rest of the stream, keeping only its usage.
                    assembler.resolve_pending_invalid(std::nullopt);
                    // An abandoned call can leave other pieces unfinished; the error for those
                    // outranks the rest of the stream.
                    if (auto e = assembler.pending_delta_error()) co_return completion_error(std::move(*e));
                    Usage drained;
                    std::optional<FinishReason> reason;
                    // Reads on to the end although the content is dropped, because the token usage
                    // arrives in the final record. Without such a record the usage stays at its
                    // default value.
                    for (;;) {
                        auto rest = co_await stream->next();
                        if (!rest) break;
                        if (auto* e = std::get_if<CompletionError>(&*rest)) co_return completion_error(std::move(*e));
                        if (const auto* f = std::get_if<kiln_core::StreamFinal>(&std::get<StreamedAssistantContent>(*rest))) {
                            drained = f->usage;
                            reason = f->finish_reason;
                        }
                    }
                    if (!recorded) {
                        if (auto e = co_await record_call(drained, reason)) co_return e;
                    }
                    // Sent after the call record, so that the reader sees the completion call
                    // before the result that answers its invalid tool call.
                    if (resolution.tool_result) {
                        MultiTurnStreamItem item;
                        item.kind = MultiTurnStreamItem::Kind::ToolResult;
                        item.tool_result = std::move(resolution.tool_result);
                        item.internal_call_id = call.internal_call_id;
                        co_await sink.emit(std::move(item));
                    }
                    co_return std::nullopt;
                }
                case StreamedTurnEvent::Kind::Final: {
                    // Kept for the hooks after the loop; the run gets the same numbers through
                    // record_call.
                    usage = ev.usage;
                    if (!recorded) {
                        if (auto e = co_await record_call(ev.usage, ev.finish_reason)) co_return e;
                    }
                    terminal = true;
                    if (std::holds_alternative<kiln_core::StreamFinal>(current)) {
                        // Marking the item as passed and storing it keeps it from the reader for
                        // now. It goes out after the closing hooks continue or cancel, and is
                        // dropped on a retry.
                        held_final = current;
                        passed = true;
                    }
                    break;
                }
            }
        }
    }
    // 4. The stream has ended.
    if (!terminal) {
        co_return completion_error(
            CompletionError::response("provider stream ended without a terminal record; treating the turn as truncated"));
    }
    // The stream may have ended in due form while a tool call was still in pieces.
    if (auto e = assembler.pending_delta_error()) co_return completion_error(std::move(*e));
    if (!recorded) {
        std::optional<FinishReason> reason = stream->response ? stream->response->finish_reason : std::nullopt;
        if (auto e = co_await record_call(Usage{}, std::move(reason))) co_return e;
    }
    // 5. Finish the turn.
    std::vector<AssistantContent> content = stream->choice;
    StreamedTurn turn = std::move(assembler).finish(content, stream->message_id);
    const ResponseIdentity identity = stream->identity();
    // The hook view needs a final record, so one with default usage is made under the provider's
    // name when the stream holds none.
    const kiln_core::StreamFinal final_response =
        stream->response ? *stream->response : kiln_core::StreamFinal::make(stream->provider, Usage{});
    // Runs only for a turn that came through as the model sent it, with a final record in hand. A
    // cancel here ends the run with that record still unsent.
    if (held_final && !resumed && has_hooks_) {
        auto a = co_await stack.on_stream_response_finish(
            in.hooks, StreamFinishView{in.prompt, turn, identity, final_response, usage});
        if (a.cancel) co_return prompt_error(run.cancel_error(*a.cancel));
    }
    last_message_id_ = turn.message_id;
    // Copied now because the turn itself is moved into the run below, while telemetry, the last
    // hook and final_item still need its content.
    std::vector<AssistantContent> turn_content = turn.content;
    const auto finish_reason = turn.finish_reason;
    // The finished turn's text on the spans.
    if (in.runner.config.capture_content) {
        // The agent span gets the text only if this run opened it; the chat span belongs to the
        // turn and gets it either way.
        if (in.agent_span_opened) in.agent_span.record("gen_ai.completion", assistant_text_from_choice(turn_content));
        telemetry::record_model_output(in.chat_span, turn_content, true);
    }
    // The run must hold the turn before the last hook is asked, because a retry is then requested
    // from the run for that turn.
    if (auto d = run.streamed_turn(std::move(turn)); std::holds_alternative<PromptError>(d)) {
        co_return prompt_error(std::get<PromptError>(std::move(d)));
    }
    // 6. Model-turn finished.
    ModelTurnAction action;
    // With no hooks, or after a redirect, the action keeps its default value.
    if (!resumed && has_hooks_) {
        ModelTurnView view{turn_content, identity, in.hooks.turn, usage, finish_reason};
        action = co_await stack.on_model_turn_finished(in.hooks, std::move(view));
    }
    switch (action.kind) {
        case ModelTurnAction::Kind::Continue:
            if (held_final) {
            auto emitted = assistant_item(std::move(*held_final));
            co_await sink.emit(std::move(emitted));
        }
            // Kept only for a turn that stands, so final_item does not build its answer from one
            // that was retried or cancelled.
            last_content_ = std::move(turn_content);
            co_return std::nullopt;
        case ModelTurnAction::Kind::Retry: {
            if (auto d = run.retry_model_turn(action.text); std::holds_alternative<PromptError>(d)) {
                co_return prompt_error(std::get<PromptError>(std::move(d)));
            }
            // The pieces of this turn have already gone out, so the reader is told by number which
            // turn is being done again. The held final record is not sent.
            MultiTurnStreamItem item;
            item.kind = MultiTurnStreamItem::Kind::TurnRetried;
            item.turn = in.hooks.turn;
            co_await sink.emit(std::move(item));
            co_return std::nullopt;
        }
        case ModelTurnAction::Kind::Cancel:
            // The reader still gets the provider's final record, and the cancellation error
            // follows from the drive loop.
            if (held_final) {
            auto emitted = assistant_item(std::move(*held_final));
            co_await sink.emit(std::move(emitted));
        }
            co_return prompt_error(run.cancel_error(action.text.value_or("")));
    }
    co_return std::nullopt;
}

// Rebuilds the answer from the last turn's content. If that turn held a tool call, its own text is
// not the answer: reasoning and images are kept and the run's output is added as text. Reasoning,
// \"checking\" and a tool call with output \"42\" become reasoning and \"42\".
MultiTurnStreamItem StreamingTurnSource::final_item(const PromptResponse& response) {
    bool ended_on_tool = false;
    for (const auto& c : last_content_) ended_on_tool = ended_on_tool || std::holds_alternative<ToolCall>(c);
    std::vector<AssistantContent> content;
    if (ended_on_tool) {
        for (const auto& c : last_content_) {
            if (std::holds_alternative<kiln_core::Reasoning>(c) || std::holds_alternative<kiln_core::Image>(c)) {
                content.push_back(c);
            }
        }
        content.push_back(AssistantContent::text(response.output));
    } else {
        content = last_content_;
        // An empty answer is allowed and still sent; the warning is the only sign of it in the
        // log.
        if (content_is_empty(content)) {
            log::event(log::Level::Warn, "kiln_agent::agent::prompt_request::streaming",
                       "Streaming turn completed without assistant text; final response will be empty");
        }
    }
    MultiTurnStreamItem i;
    i.kind = MultiTurnStreamItem::Kind::Final;
    // The output text is worked out anew from this content, while usage, calls and messages come
    // over from the run's response.
    i.final_response = std::make_shared<const PromptResponse>(
        final_response_from_content(std::move(content), response.usage, response.completion_calls,
                                    response.messages.value_or(std::vector<Message>{})));
    return i;
}

// ---- tool calls

telemetry::Span new_execute_tool_span(const telemetry::Span& parent) {
    static const telemetry::Callsite site{
        "execute_tool", std::string(kRunnerTarget), log::Level::Info,
        {"gen_ai.operation.name", "gen_ai.tool.type", "gen_ai.tool.name", "gen_ai.tool.call.id",
         "gen_ai.tool.call.arguments", "gen_ai.tool.call.result", "gen_ai.tool.call.outcome", "gen_ai.tool.error.type"}};
    // Only the fixed fields are set here. Tool name, call id, arguments and result are filled in
    // by run_single_tool.
    auto span = telemetry::Span::make(site, parent);
    span.record("gen_ai.operation.name", std::string("execute_tool"));
    span.record("gen_ai.tool.type", std::string("function"));
    return span;
}

void record_tool_result(const telemetry::Span& span, const ToolOutcome& outcome) {
    span.record("gen_ai.tool.call.outcome", std::string(outcome.word()));
    // Skipped and successful calls carry no error type, so that field stays unset for them.
    if (outcome.kind == ToolOutcome::Kind::Error && outcome.error) {
        span.record("gen_ai.tool.error.type", std::string(kiln_core::name(outcome.error->kind())));
    }
}

asio::awaitable<Outcome<ToolCallRecord>> run_single_tool(const ToolCall& call, const std::string& internal_call_id,
                                                         const std::vector<Message>& history,
                                                         const ToolRegistrySnapshot& registry, AgentRunner& runner,
                                                         HookContext& hooks, const telemetry::Span& span) {
    // Runs one call in three stages: the call hooks may rewrite, reject or cancel it, the tool is
    // dispatched, and the result hooks may replace or cancel the outcome. A tool that fails is
    // still an outcome for the model; only a cancelling hook returns an error from here.
    const bool record = runner.config.capture_content;
    const std::string& name = call.function.name;
    const std::string call_id = call.id.str();
    std::string args = kiln_core::json_utils::serialize_json_value(call.function.arguments);
    span.record("gen_ai.tool.name", name);
    span.record("gen_ai.tool.call.id", call_id);
    if (record) span.record("gen_ai.tool.call.arguments", args);

    // Hook resolution.
    ToolCallVerdict verdict;
    if (!runner.hooks.empty()) {
        verdict = co_await hook_tool_call(runner.hooks, hooks, ToolCallView{name, internal_call_id, args, call_id});
    }
    std::optional<Value> current = std::move(verdict.arguments_rewrite);
    // Brings the serialised arguments in line with the rewritten value, because the dispatch and
    // the result hooks read the string. The span is updated as well when content is captured.
    auto rewritten = [&] {
        args = kiln_core::json_utils::serialize_json_value(*current);
        if (record) span.record("gen_ai.tool.call.arguments", args);
        log::event(log::Level::Debug, kRunnerTarget, "tool-call arguments rewritten by a hook", {{"tool_name", name}});
    };
    std::optional<ToolOutcome> outcome;
    switch (verdict.action.kind) {
        case ToolCallAction::Kind::Cancel:
            // The call will not run, but a rewrite made before the cancel is still put on the span
            // and in the log.
            if (current) rewritten();
            co_return PromptError::prompt_cancelled(history, verdict.action.reason);
        case ToolCallAction::Kind::Reject:
            if (current) rewritten();
            log::event(log::Level::Info, kRunnerTarget, "Tool call rejected",
                       {{"tool_name", name}, {"reason", verdict.action.reason}});
            // The reason becomes the result text, so the model learns why its call was not carried
            // out and the run can go on.
            outcome = ToolOutcome::skipped(ToolOutput::text(verdict.action.reason));
            break;
        case ToolCallAction::Kind::Rewrite:
            current = std::move(verdict.action.arguments);
            rewritten();
            break;
        case ToolCallAction::Kind::Continue:
            break;
    }
    std::optional<ToolCall> execution;
    ToolContext call_context;
    // An outcome already set here means the call was rejected, so the tool is not dispatched.
    if (!outcome) {
        // Set only for a call that is really dispatched, with its arguments as rewritten.
        // drive_tool_calls announces an executed call on the strength of this.
        execution = call;
        if (current) execution->function.arguments = *current;
        auto found = registry.get(name);
        ToolDispatch d = co_await dispatch_tool(std::move(found), name, args, runner.context);
        outcome = std::move(d.result);
        call_context = std::move(d.context);
    } else {
        // The result hooks are shown a context for rejected calls too, so one is made without a
        // dispatch.
        call_context = runner.context.for_dispatch();
    }
    // Result hooks.
    std::optional<std::vector<ToolResultContent>> replacement;
    std::optional<std::string> cancel;
    if (!runner.hooks.empty()) {
        auto a = co_await runner.hooks.on_tool_result(
            hooks, ToolResultView{name, internal_call_id, args, outcome->model_content(), *outcome, call_context, call_id});
        // A replacement changes what the model reads. The outcome recorded on the span remains
        // that of the tool.
        if (a.kind == ToolResultAction::Kind::Replace) replacement = std::move(a.content);
        if (a.kind == ToolResultAction::Kind::Cancel) cancel = std::move(a.reason);
    }
    // Comes before the cancel check, so the span also shows how a tool ended whose run is then
    // cancelled.
    record_tool_result(span, *outcome);
    if (cancel) co_return PromptError::prompt_cancelled(history, *cancel);
    std::vector<ToolResultContent> content = replacement ? std::move(*replacement) : outcome->model_content();
    if (record) span.record("gen_ai.tool.call.result", ToolOutput{content}.render());
    co_return ToolCallRecord{kiln_core::ToolResult{call.id, call.provider, name, std::move(content)}, std::move(execution)};
}

asio::awaitable<std::optional<StreamingError>> drive_tool_calls(std::vector<PendingToolCall> calls, AgentRun& run,
                                                                AgentRunner& runner,
                                                                const ToolRegistrySnapshot& registry,
                                                                HookContext& hooks, DriveSink& sink,
                                                                const telemetry::Span& parent, TurnSource* chain) {
    // Executes the calls of one model turn and gives the results back to the run in the order the
    // model made them. This one copy of the history serves all calls, for the error a cancelling
    // hook produces.
    const std::vector<Message> history = run.chat_history();
    const bool emit = sink.wants_items();
    struct Prepared {
        std::string internal_id;
        telemetry::Span span;
    };
    std::vector<Prepared> prepared;
    prepared.reserve(calls.size());
    // Ids and spans are made in a pass of their own, before anything runs. The reader thus sees
    // all calls announced in model order, and the span chain does not depend on which tool
    // finishes first.
    for (auto& p : calls) {
        // An id given while streaming is kept, so the reader can match these items to the earlier
        // deltas; otherwise a new one is generated.
        Prepared item{p.internal_call_id ? *p.internal_call_id : kiln_core::id::generate(), new_execute_tool_span(parent)};
        if (chain) chain->chain_span(item.span);
        if (emit) {
            auto emitted = assistant_item(st::ToolCall{p.tool_call, item.internal_id});
            co_await sink.emit(std::move(emitted));
        }
        prepared.push_back(std::move(item));
    }
    struct Slot {
        enum class Kind : std::uint8_t { Empty, Ran, Prefilled } kind = Kind::Empty;
        std::optional<ToolCallRecord> record;
        std::optional<UserContent> prefilled;
    };
    // One slot per call, found by index, so calls may finish in any order.
    std::vector<Slot> slots(calls.size());
    bool stop = false;
    std::optional<std::pair<std::size_t, PromptError>> error;
    std::size_t next = 0;

    auto run_one = [&](std::size_t i) -> asio::awaitable<void> {
        // Such a call already has its answer, for instance from an invalid call settled earlier,
        // and must not be run. It is filled in even after a stop.
        if (calls[i].prefilled_result) {
            slots[i].kind = Slot::Kind::Prefilled;
            slots[i].prefilled = calls[i].prefilled_result;
            co_return;
        }
        // After a failure no further tool is started; tools already running are left to finish.
        if (stop) co_return;
        auto r = co_await run_single_tool(calls[i].tool_call, prepared[i].internal_id, history, registry, runner, hooks,
                                          prepared[i].span);
        if (auto* e = std::get_if<PromptError>(&r)) {
            stop = true;
            // With several failures the earliest call's error is kept. If call 2 fails and then
            // call 0, the run reports call 0, whatever the timing.
            if (!error || i < error->first) error.emplace(i, std::move(*e));
            co_return;
        }
        slots[i].kind = Slot::Kind::Ran;
        slots[i].record = std::get<ToolCallRecord>(std::move(r));
    };
    // No more workers than calls: a concurrency of 8 with 3 calls gives 3. An empty list gives 0
    // and takes the plain loop, which then does nothing.
    const std::size_t workers = std::min<std::size_t>(std::max<std::uint64_t>(runner.concurrency, 1), calls.size());
    if (workers <= 1) {
        for (std::size_t i = 0; i < calls.size(); ++i) co_await run_one(i);
    } else {
        // Workers take calls in model order as places free up. A cancelled
        // round stops its workers and waits for them: they use its frame.
        auto worker = [&]() -> asio::awaitable<void> {
            while (next < calls.size()) co_await run_one(next++);
        };
        // Each worker takes the next free index until none is left. The index, the stop flag and
        // the slots have no lock, so the workers must not run at the same time on different
        // threads.
        std::vector<asio::awaitable<void>> ops;
        for (std::size_t w = 0; w < workers; ++w) ops.push_back(worker());
        co_await when_all_on_one_strand(std::move(ops));
    }
    // One error discards the results of the whole round, including tools that finished.
    if (error) co_return prompt_error(std::move(error->second));

    std::vector<UserContent> results;
    std::vector<MultiTurnStreamItem> queued;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto& s = slots[i];
        switch (s.kind) {
            // Each call needs an answer, so a gap is reported instead of being passed to the run.
            case Slot::Kind::Empty:
                co_return completion_error(
                    CompletionError::response("tool execution finished without producing every result"));
            case Slot::Kind::Prefilled:
                results.push_back(std::move(*s.prefilled));
                break;
            case Slot::Kind::Ran: {
                if (emit) {
                    // Missing for a rejected call: the reader then gets the result without an
                    // executed call before it.
                    if (s.record->execution) {
                        MultiTurnStreamItem c;
                        c.kind = MultiTurnStreamItem::Kind::ToolCall;
                        c.tool_call = s.record->execution;
                        c.internal_call_id = prepared[i].internal_id;
                        // Held back until the run has taken the results, so the reader is not
                        // shown results of a round that the run refuses.
                        queued.push_back(std::move(c));
                    }
                    MultiTurnStreamItem r;
                    r.kind = MultiTurnStreamItem::Kind::ToolResult;
                    // Copied for the reader, because the same part is moved into the results
                    // below.
                    r.tool_result = s.record->part;
                    r.internal_call_id = prepared[i].internal_id;
                    queued.push_back(std::move(r));
                }
                results.push_back(std::move(s.record->part));
                break;
            }
        }
    }
    if (auto d = run.tool_results(std::move(results)); std::holds_alternative<PromptError>(d)) {
        co_return prompt_error(std::get<PromptError>(std::move(d)));
    }
    for (auto& item : queued) co_await sink.emit(std::move(item));
    co_return std::nullopt;
}

// ---- the drive loop

asio::awaitable<void> drive_agent(AgentRun& run, AgentRunner& runner, TurnSource& source, std::uint8_t kind,
                                  std::optional<DriveMemory> memory, DriveSink& sink) {
    // Asks the run for its next step until it completes or fails. The kind passed to the hooks is
    // 0 for a plain request and 1 for a streamed one. The sink receives either one final item or
    // one error as the last thing sent from here.
    HookContext hooks(kind, runner.config.name);
    // The tool registry the latest request was built from. Tool calls run against it, so they meet
    // the tools the model was offered, even if the server's set has changed since.
    std::shared_ptr<const ToolRegistrySnapshot> snapshot;
    const std::pair<telemetry::Span, bool> opened_span = runner.open_agent_span();
    const telemetry::Span& agent_span = opened_span.first;
    const bool agent_span_opened = opened_span.second;
    const bool capture = runner.config.capture_content;
    // Ends a failed run. The usage so far is stored before the error is emitted, so a caller that
    // sees the error finds the numbers in its slot already.
    auto fail = [&](StreamingError e) -> asio::awaitable<void> {
        if (runner.usage_slot) {
            std::lock_guard lk(runner.usage_slot->mu);
            runner.usage_slot->usage = run.usage();
        }
        co_await sink.emit(std::move(e));
    };
    for (;;) {
        auto step = run.next_step();
        if (auto* e = std::get_if<PromptError>(&step)) {
            auto failure = prompt_error(std::move(*e));
            co_return co_await fail(std::move(failure));
        }
        auto& s = std::get<AgentRunStep>(step).step;
        if (auto* m = std::get_if<AgentRunStep::CallModel>(&s)) {
            hooks.turn = m->turn;
            const std::uint64_t max_turns = runner.config.max_turns;
            // With a limit of a single turn the count tells nothing, so it is not logged.
            if (max_turns > 1 && log::enabled(log::Level::Info, "kiln_agent::agent::prompt_request")) {
                log::event(log::Level::Info, "kiln_agent::agent::prompt_request",
                           "Current conversation Turns: " + std::to_string(m->turn) + "/" + std::to_string(max_turns));
            }
            // A copy for this turn: a model chosen by a hook is not written back, and the next
            // turn starts again from the configured one.
            ModelHandle model = runner.config.model;
            std::optional<RequestPatch> patch;
            if (!runner.hooks.empty()) {
                // The model is settled first, then the completion hook may patch the request. A
                // cancel from either ends the run before a request is built.
                auto sel = runner.hooks.on_model_select(ModelSelectContext{model, m->turn});
                if (sel.kind == ModelSelectionAction::Kind::Cancel) {
            auto failure = prompt_error(run.cancel_error(sel.reason));
            co_return co_await fail(std::move(failure));
        }
                if (sel.kind == ModelSelectionAction::Kind::Use) model = sel.model;
                auto cc = co_await runner.hooks.on_completion_call(hooks, CompletionCallView{m->prompt, m->chat_history, m->turn});
                if (cc.kind == CompletionCallAction::Kind::Cancel) {
            auto failure = prompt_error(run.cancel_error(cc.reason));
            co_return co_await fail(std::move(failure));
        }
                if (cc.kind == CompletionCallAction::Kind::Patch) patch = std::move(cc.patch);
            }
            std::optional<PreparedCompletionRequest> prepared;
            // An error is carried out of the handler in this variable, because C++ does not allow
            // co_await inside a catch block and fail has to await the sink.
            std::optional<CompletionError> refused;
            try {
                // Copied rather than moved, as the step's prompt is needed again for the turn
                // inputs below.
                Message prompt = m->prompt;
                // The step's own copy: nothing reads it after the request is built.
                std::vector<Message> history = std::move(m->chat_history);
                std::optional<std::string> pinned = run.output_tool;
                prepared.emplace(co_await build_prepared_completion_request(runner.config, runner.tool_server, model,
                                                                            std::move(prompt), std::move(history),
                                                                            std::move(pinned), std::move(patch)));
            } catch (const CompletionError& e) {
                refused = e;
            }
            if (refused) {
            auto failure = completion_error(std::move(*refused));
            co_return co_await fail(std::move(failure));
        }
            // The first request that names an output tool fixes the name for the rest of the run,
            // and later requests are built with it.
            if (!run.output_tool && prepared->output_tool_name) run.output_tool = prepared->output_tool_name;
            snapshot = prepared->registry;
            const telemetry::Span chat_span = source.open_chat_span(runner, agent_span);
            // Done before the turn starts, since the source moves the request away when it sends
            // it.
            if (chat_span.enabled()) {
                chat_span.record("gen_ai.request.model", model->model_name);
                if (capture) telemetry::record_model_input(chat_span, prepared->request.messages_for_telemetry(), true);
            }
            TurnInputs inputs{*prepared, run, runner, hooks, m->prompt, chat_span, agent_span, agent_span_opened};
            auto err = co_await source.run_model_turn(std::move(inputs), sink);
            if (err) co_return co_await fail(std::move(*err));
            // The turn has already changed the run's state, so the next step follows from asking
            // the run again.
            continue;
        }
        if (auto* t = std::get_if<AgentRunStep::CallTools>(&s)) {
            // Tools can be run only after a request of this same drive has supplied a registry.
            if (!snapshot) {
                {
            auto failure = completion_error(
                    CompletionError::response("agent requested tool execution without a prepared registry snapshot"));
            co_return co_await fail(std::move(failure));
        }
            }
            auto registry = snapshot;
            // Moved out of the step, which is local to this pass of the loop.
            std::vector<PendingToolCall> calls = std::move(t->calls);
            auto err = co_await drive_tool_calls(std::move(calls), run, runner, *registry, hooks, sink, agent_span, &source);
            if (err) co_return co_await fail(std::move(*err));
            continue;
        }
        auto& done = std::get<AgentRunStep::Complete>(s);
        source.record_run_level_telemetry(agent_span, done.response, agent_span_opened, capture);
        log::event(log::Level::Info, "kiln_agent::agent::prompt_request::streaming", "Agent run finished",
                   {{"turn", std::to_string(run.turns())}, {"max_turns", std::to_string(runner.config.max_turns)}});
        // Saving is awaited before the final item goes out, so a reader holding the answer knows
        // that the attempt has been made. A failure is only logged: the answer exists and is not
        // withheld because of it.
        if (memory) {
            try {
                std::string id = memory->conversation_id;
                std::vector<Message> added = run.messages();
                co_await memory->store->append(std::move(id), std::move(added));
            } catch (const std::exception& e) {
                log::event(log::Level::Warn, kRunnerTarget,
                           "conversation memory append failed; surfacing final response anyway",
                           {{"error", e.what()}, {"conversation_id", memory->conversation_id}});
            }
        }
        {
            auto emitted = source.final_item(done.response);
            co_await sink.emit(std::move(emitted));
        }
        co_return;
    }
}

// ---- requests

namespace {

// Loads the run's history from memory when the runner asks for it. Throws PromptError.
asio::awaitable<std::pair<std::optional<std::vector<Message>>, std::optional<DriveMemory>>> resolve_memory(
    const AgentRunner& runner) {
    // A history given by the caller takes precedence, and memory needs both a store and a
    // conversation id. In the other cases no DriveMemory is returned, so the finished run is not
    // saved either.
    if (runner.history_messages || !runner.memory || !runner.conversation_id) co_return std::pair{std::nullopt, std::nullopt};
    std::vector<Message> loaded;
    try {
        std::string id = *runner.conversation_id;
        loaded = co_await runner.memory->load(std::move(id));
    } catch (const kiln_core::MemoryError& e) {
        // Store errors are turned into PromptError, the type StreamingPromptRequest::send catches
        // to report them through the stream.
        throw PromptError::memory(e);
    } catch (const std::exception& e) {
        throw PromptError::memory(kiln_core::MemoryError::backend(e));
    }
    // The store and id go along with the history, so that the end of the run is appended to the
    // conversation it was loaded from.
    co_return std::pair{std::optional(std::move(loaded)), std::optional(DriveMemory{runner.memory, *runner.conversation_id})};
}

// Keeps the error or the final response of a run and drops whatever else is emitted, for callers
// that want just the outcome.
class CollectSink final : public DriveSink {
public:
    asio::awaitable<void> emit(StreamResult item) override {
        if (auto* e = std::get_if<StreamingError>(&item)) {
            error = std::move(*e);
        } else if (auto& i = std::get<MultiTurnStreamItem>(item); i.kind == MultiTurnStreamItem::Kind::Final) {
            final = i.final_response;
        }
        co_return;
    }
    // Lets drive_tool_calls skip building items that would be thrown away here.
    bool wants_items() const override { return false; }
    std::optional<StreamingError> error;
    std::shared_ptr<const PromptResponse> final;
};

// Items, then a null one at the end. One item waits in the channel while the
// reader handles the one before; a wake takes that place when it is free.
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<StreamResult>)>;

// A single shared object that stands for a wake. It is recognised by its address, so its content
// does not matter and an ordinary empty item is not mistaken for it.
const std::shared_ptr<StreamResult>& wake_mark() {
    static const auto mark = std::make_shared<StreamResult>(MultiTurnStreamItem{});
    return mark;
}

// Passes items to the reader. A send waits while the channel's one place is taken, which keeps the
// run from getting far ahead of a slow reader. Once the channel is closed a send throws, and that
// is what stops the run.
class ChannelSink final : public DriveSink {
public:
    explicit ChannelSink(Channel& ch) : ch_(ch) {}
    asio::awaitable<void> emit(StreamResult item) override {
        co_await ch_.async_send(boost::system::error_code{}, std::make_shared<StreamResult>(std::move(item)),
                                asio::use_awaitable);
    }
    bool wants_items() const override { return true; }

private:
    Channel& ch_;
};

// Held jointly by the stream and the coroutine that drives the run, so it outlives whichever of
// them ends first.
struct StreamState {
    AgentRunner runner;
    AgentRun run;
    std::optional<DriveMemory> memory;
    std::unique_ptr<StreamingTurnSource> source;
    std::optional<StreamResult> first;  // a failed memory load
};

// The reader's end of a streamed run. The run works in its own coroutine and shares the channel
// and the state with this object, not the object itself, so the reader may drop it at any moment.
class ChannelRunStream final : public RunStream {
public:
    ChannelRunStream(std::shared_ptr<StreamState> state, const asio::any_io_executor& ex)
        : state_(std::move(state)), channel_(std::make_shared<Channel>(ex, 1)) {}
    ~ChannelRunStream() override {
        // Closing makes the run's next send fail. The cancel signal is posted instead of raised
        // here, because its slot is used on the run's strand and this destructor may run on
        // another thread; the captured pointer keeps the signal alive until then.
        channel_->close();
        // A run waiting on the model would otherwise read on until its next
        // item finds the channel closed.
        if (stop_) asio::post(*strand_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
    }

    asio::awaitable<std::optional<StreamResult>> next() override {
        for (;;) {
            Step s = co_await step();
            // Wakes are of use only to callers of step, so they are passed over here.
            if (!s.woken) co_return std::move(s.item);
        }
    }

    // The run starts on the reader's strand (its own when it reads on one,
    // so that no item crosses threads) and goes on until it first waits: by
    // then the model request has left, ahead of whatever the reader does
    // before its first step.
    void start(const asio::any_io_executor& ex) {
        // A failed memory load leaves nothing to run; the stored error is handed out by the first
        // step.
        if (state_->first) return;
        strand_.emplace(race_ops::is_strand(ex) ? ex : asio::any_io_executor(asio::make_strand(ex)));
        stop_ = std::make_shared<asio::cancellation_signal>();
        // The coroutine captures state and channel by value and not this object, which may be gone
        // while the run is still winding down.
        asio::co_spawn(
            *strand_,
            [state = state_, ch = channel_]() -> asio::awaitable<void> {
                ChannelSink sink(*ch);
                try {
                    co_await drive_agent(state->run, state->runner, *state->source, 1, std::move(state->memory), sink);
                } catch (const std::exception&) {
                    // The reader went away; the run stops where it stands.
                }
                // The null item marks a regular end. The error is taken as a value because the
                // reader may have closed the channel, and a throw here would skip the rest.
                co_await ch->async_send(boost::system::error_code{}, nullptr, asio::as_tuple(asio::use_awaitable));
                ch->close();
            },
            // The handler keeps the signal alive as long as its slot is in use.
            asio::bind_cancellation_slot(stop_->slot(), [stop = stop_](std::exception_ptr) {}));
    }

    // Gives an item, a wake or the end, which is an empty step without the woken flag. After the
    // end further calls return the same empty step and do not touch the channel.
    asio::awaitable<Step> step() override {
        if (done_) co_return Step{};
        if (state_->first) {
            // Set first because moving from the optional leaves it engaged; without the flag the
            // error would be handed out again, emptied.
            done_ = true;
            co_return Step{std::move(state_->first), false};
        }
        auto [ec, item] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec && item == wake_mark()) co_return Step{std::nullopt, true};
        // A closed channel and the null end marker both mean that no more items will come.
        if (ec || !item) {
            done_ = true;
            co_return Step{};
        }
        co_return Step{std::move(*item), false};
    }

    void wake() override { channel_wake(*channel_, boost::system::error_code{}, wake_mark()); }

private:
    std::shared_ptr<StreamState> state_;
    const std::shared_ptr<Channel> channel_;
    std::optional<asio::any_io_executor> strand_;
    // Stays null when start launched nothing, which is what the destructor tests.
    std::shared_ptr<asio::cancellation_signal> stop_;
    bool done_ = false;
};

}  // namespace

// Runs the agent to its end and returns the whole response. Run, source and sink live in this
// coroutine's frame, which waits for the drive loop, so the references passed to it stay valid.
// Failures come out as PromptError.
asio::awaitable<PromptResponse> PromptRequest::extended() && {
    auto [loaded, memory] = co_await resolve_memory(runner_);
    AgentRun run = runner_.build_run(std::move(loaded));
    UnaryTurnSource source;
    CollectSink sink;
    co_await drive_agent(run, runner_, source, 0, std::move(memory), sink);
    // Checked before the final response, so a run that reported an error does not return an
    // answer.
    if (sink.error) throw sink.error->into_prompt_error();
    if (!sink.final) {
        throw PromptError::completion(CompletionError::response("agent run ended without producing a final response"));
    }
    // Copied, because the sink holds the response as shared and const.
    co_return *sink.final;
}

asio::awaitable<std::string> PromptRequest::send() && {
    PromptResponse r = co_await std::move(*this).extended();
    co_return std::move(r.output);
}

// Starts a streamed run and returns its reader, without waiting for the answer. Loading the
// conversation is awaited first, since the run cannot be built without its history.
asio::awaitable<std::unique_ptr<RunStream>> StreamingPromptRequest::send() && {
    // The state needs a run from the start, so one with an empty prompt fills the place until the
    // real one is built below.
    auto state = std::make_shared<StreamState>(StreamState{std::move(runner_), AgentRun(Message::user("")), {}, {}, {}});
    std::optional<std::vector<Message>> loaded;
    try {
        auto [l, m] = co_await resolve_memory(state->runner);
        loaded = std::move(l);
        state->memory = std::move(m);
    } catch (const PromptError& e) {
        // A failed load is not thrown to the caller: it becomes the stream's only item, so errors
        // arrive in the same way as those of the run.
        state->first = StreamResult(StreamingError(e));
    }
    state->run = state->runner.build_run(std::move(loaded));
    // The source notes now which deltas the hooks want to observe, so the hook stack has to be
    // complete at this point.
    state->source = std::make_unique<StreamingTurnSource>(state->runner.hooks, state->runner.agent_name(),
                                                          state->runner.config.capture_content);
    const auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_unique<ChannelRunStream>(std::move(state), ex);
    // Called after the run and source are in place, because the drive loop starts using both at
    // once.
    stream->start(ex);
    co_return stream;
}

}  // namespace velmora::kiln_agent
