// The state of one agent run. A driver asks `next_step` what to do, does it
// (a model call or the tool calls of a turn) and feeds the outcome back; the
// run refuses any order its state does not allow with a protocol violation.
// It owns the messages the run adds, the record of every model call and the
// rules that end a run. No input or output of its own, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/agent/result.hpp"

namespace velmora::kiln_agent {

using kiln_core::ToolCall;
using kiln_core::ToolChoice;
using NameSet = std::set<std::string>;  // byte-wise order

// ---- invalid tool calls

struct InvalidToolCallContext {
    // Every member owns its data, so a context can be kept after the run has moved on. The name
    // lists are vectors here, while the turn structs hold them as sets.
    std::string tool_name;
    std::vector<std::string> available_tools;
    std::vector<std::string> allowed_tools;
    std::vector<Message> chat_history;
    std::optional<std::string> tool_call_id;
    std::optional<std::string> internal_call_id;
    std::optional<std::string> arguments;
    std::optional<ToolChoice> tool_choice;
    bool streamed = false;
};

// A hook's decision on an invalid call; Continue is "no decision".
struct InvalidToolCallAction {
    enum class Kind : std::uint8_t { Fail, Retry, Redirect, Skip, Cancel, Continue };
    Kind kind = Kind::Continue;
    // Which meaning applies depends on `kind`, so read `kind` first. The factories for Fail and
    // Continue leave this empty.
    std::string text;  // Retry: feedback; Redirect: tool name; Skip: result; Cancel: reason

    static InvalidToolCallAction fail() { return {Kind::Fail, {}}; }
    static InvalidToolCallAction retry(std::string feedback) { return {Kind::Retry, std::move(feedback)}; }
    static InvalidToolCallAction redirect(std::string tool) { return {Kind::Redirect, std::move(tool)}; }
    static InvalidToolCallAction skip(std::string result) { return {Kind::Skip, std::move(result)}; }
    static InvalidToolCallAction cancel(std::string reason) { return {Kind::Cancel, std::move(reason)}; }
    // Relies on the default of `kind`: an empty initializer gives Continue with no text.
    static InvalidToolCallAction cont() { return {}; }
};

// What is left once an action has been checked. Fail, Cancel and Continue have no value here, so
// validation can report those only as the PromptError side of its Outcome.
struct ValidatedInvalidToolCallAction {
    enum class Kind : std::uint8_t { Retry, Redirect, Skip };
    // Has no default, unlike `kind` in the unvalidated action, so set it whenever one is built.
    Kind kind;
    std::string text;
};

// A short-lived view for building errors. The call and both name sets are references, so their
// owners must outlive it; only `history` is its own copy. The reference members also rule out
// assignment.
struct InvalidToolCallDiagnostic {
    const ToolCall& call;
    const NameSet& available;
    const NameSet& allowed;
    std::vector<Message> history;
    PromptError unknown(std::string name) const;
};

PromptError unknown_tool_call_error(std::string tool_name, std::vector<std::string> available,
                                    std::vector<std::string> allowed, std::vector<Message> chat_history);

// ---- steps and turns

struct PendingToolCall {
    ToolCall tool_call;
    std::optional<std::string> internal_call_id;
    // Empty means the call has no result yet; a value is a result that was settled before the
    // tools step was handed out.
    std::optional<UserContent> prefilled_result;
};

struct AgentRunStep {
    struct CallModel {
        std::vector<Message> chat_history;
        Message prompt;
        std::uint64_t turn = 0;
    };
    struct CallTools {
        std::vector<PendingToolCall> calls;
    };
    struct Complete {
        PromptResponse response;
    };
    // Exactly one alternative is held, so a driver should visit all three. A default-constructed
    // step holds CallModel with turn 0, not an empty state.
    std::variant<CallModel, CallTools, Complete> step;
};

// A whole model reply in one piece. The streamed counterpart carries no usage or raw response;
// those reach the run through `record_streamed_completion_call`.
struct ModelTurn {
    std::vector<AssistantContent> choice;
    ResponseIdentity identity;
    std::optional<FinishReason> finish_reason;
    Value raw_response;
    Usage usage;
    NameSet available_tools;
    NameSet allowed_tools;
};

struct TurnResolution {
    struct Accepted {
        bool modified = false;
    };
    struct InvalidToolCall {
        InvalidToolCallContext context;
    };
    struct Reprompt {};
    // Accepted is the first alternative, so a default-constructed resolution reads as accepted and
    // unmodified.
    std::variant<Accepted, InvalidToolCall, Reprompt> value;
};

struct TurnState {
    std::vector<AssistantContent> content;
    // A list of pairs rather than a map, so order is kept and a repeated tool-call id does not
    // overwrite an earlier link.
    std::vector<std::pair<std::string, std::string>> call_links;  // (tool-call id, internal call id)
    std::optional<std::string> message_id;
    // Keyed by number rather than by tool-call id, so two calls sharing an id can still hold
    // separate results. Iteration runs in ascending key order.
    std::map<std::size_t, UserContent> prefilled_results;
    bool has_tool_calls = false;
};

// Progress of a turn whose tool calls are still being checked. It has to survive between calls on
// the run, because checking can stop at an invalid call and go on only after the caller has
// supplied a decision.
struct ResolvingState {
    std::vector<AssistantContent> choice;
    std::vector<AssistantContent> working;
    std::optional<std::string> message_id;
    // `advance_resolution` takes no arguments, so the place to resume from must be kept here
    // between calls.
    std::size_t cursor = 0;
    NameSet available_tools;
    NameSet allowed_tools;
    std::map<std::size_t, UserContent> prefilled_results;
    bool modified = false;
    bool has_prefilled = false;
    bool has_tool_calls = false;
};

// ---- streamed turns

struct PartialStreamedTurn {
    // Reasoning, tool calls and text are gathered separately, so the order in which the different
    // kinds arrived relative to each other is not recorded.
    std::vector<kiln_core::Reasoning> reasoning;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> message_id;
    // Unset and empty are distinct: unset means no text was stored at all.
    std::optional<std::string> text;

    // `extra` is borrowed and may be null when there is no further call to include. The result is
    // optional, so callers must handle a turn that yields no message.
    std::optional<Message> assistant_message(const ToolCall* extra) const;
    // Only builds the two messages; this struct has no access to the run, so adding them to the
    // conversation is left to the caller.
    std::pair<Message, Message> rollback_messages(const ToolCall& invalid, const std::string& result_text) const;
};

struct StreamedTurn {
    std::vector<AssistantContent> content;
    std::vector<std::pair<std::string, std::string>> call_links;
    std::optional<std::string> message_id;
    std::optional<FinishReason> finish_reason;
    NameSet available_tools;
    NameSet allowed_tools;
};

struct StreamedInvalidToolCall {
    ToolCall tool_call;
    // Required here, though the context built from this call holds it as optional.
    std::string internal_call_id;
    std::optional<std::string> arguments;
    NameSet available_tools;
    NameSet allowed_tools;
};

struct StreamedResolution {
    // Tells the two outcomes apart. True goes with `tool_name`; false means the turn was
    // abandoned, and `tool_result` is then set only if the cause was a skip.
    bool redirected = false;
    std::string tool_name;                                  // Redirected
    std::optional<kiln_core::ToolResult> tool_result;       // Abandoned after a skip
};

// ---- the run

template <class T>
using Outcome = std::variant<T, PromptError>;
// Success value for operations with nothing to return. As the first alternative, it makes a
// default-constructed Outcome<Done> a success, so errors must be stored explicitly.
struct Done {};

// Movable but not copyable, because the state payloads are held by unique_ptr. Methods returning
// an Outcome can refuse, so check which alternative is held before using the value.
class AgentRun {
public:
    enum class State : std::uint8_t { Ready, AwaitingModelResponse, Resolving, TurnAccepted, AwaitingToolResults, Finished, Failed };

    explicit AgentRun(Message prompt);
    // Callable only on an rvalue, as in `AgentRun(prompt).with_history(h)`; a named run must be
    // passed through std::move and replaced by the result.
    AgentRun with_history(std::vector<Message> history) &&;

    // Settings (the runner fills them).
    std::optional<std::string> output_tool;
    std::optional<ToolChoice> tool_choice;
    std::optional<Value> output_schema;
    // Unlike the two retry limits below, which start at 0, this starts at 1, so a driver expecting
    // several turns has to raise it.
    std::uint64_t max_turns = 1;
    std::uint64_t max_invalid_tool_call_retries = 0;
    std::uint64_t max_output_reprompts = 0;

    Outcome<AgentRunStep> next_step();
    Outcome<TurnResolution> model_response(ModelTurn turn);
    Outcome<Done> retry_model_turn(std::optional<std::string> feedback);
    Outcome<Done> tool_results(std::vector<UserContent> results);
    // Returns a plain record, so it has no way to refuse; the streamed variant returns an Outcome
    // and can.
    CompletionCall record_completion_call(Usage usage, ResponseIdentity identity, std::optional<FinishReason> reason,
                                          Value raw);
    PromptResponse finish(std::string output, std::vector<AssistantContent> content, std::uint64_t output_tool_calls);
    std::optional<std::vector<AssistantContent>> accepted_turn_choice() const;
    bool text_satisfies_output_schema(std::string_view text) const;
    // Yields a step rather than Done, so its result can be passed straight on as the answer of
    // `next_step`.
    Outcome<AgentRunStep> reprompt_for_output();
    // Const, like `protocol_violation`: building the error does not change the run's state, so a
    // caller that wants the run to end must do that itself.
    PromptError cancel_error(std::string_view reason) const;
    PromptError protocol_violation(std::string_view message) const;

    // Invalid calls, non-streamed.
    std::optional<InvalidToolCallContext> pending_invalid_tool_call() const;
    Outcome<TurnResolution> ignore_invalid_tool_call();
    Outcome<TurnResolution> resolve_invalid_tool_call(InvalidToolCallAction action);
    Outcome<ValidatedInvalidToolCallAction> validate_invalid_tool_call_action(InvalidToolCallAction action,
                                                                              const InvalidToolCallDiagnostic& d);
    std::vector<Message> diagnostic_history(const ResolvingState& s) const;

    // Streamed feeding.
    Outcome<Done> streamed_turn(StreamedTurn turn);
    Outcome<CompletionCall> record_streamed_completion_call(Usage usage, ResponseIdentity identity,
                                                            std::optional<FinishReason> reason, Value raw);
    StreamedResolution abandon_streamed_turn(const PartialStreamedTurn& partial, const ToolCall& invalid,
                                             const std::string& result_text,
                                             std::optional<kiln_core::ToolResult> result);
    InvalidToolCallContext streamed_invalid_tool_call_context(const PartialStreamedTurn& partial,
                                                              const StreamedInvalidToolCall& call) const;
    std::vector<Message> streamed_diagnostic_history(const PartialStreamedTurn& partial, const ToolCall& call) const;
    Outcome<StreamedResolution> resolve_streamed_invalid_tool_call(const PartialStreamedTurn& partial,
                                                                   const StreamedInvalidToolCall& call,
                                                                   InvalidToolCallAction action);

    // Read access.
    State state() const noexcept { return state_; }
    // This and the other reference getters expose live members; copy what must outlast a later
    // change to the run. `chat_history` returns a fresh vector instead.
    const std::vector<Message>& messages() const noexcept { return messages_; }
    const std::optional<std::vector<Message>>& history() const noexcept { return history_; }
    const std::vector<CompletionCall>& completion_calls() const noexcept { return completion_calls_; }
    const Usage& usage() const noexcept { return usage_; }
    std::uint64_t turns() const noexcept { return turns_; }
    std::uint64_t invalid_tool_call_retries() const noexcept { return invalid_tool_call_retries_; }
    std::uint64_t output_reprompts() const noexcept { return output_reprompts_; }
    // history followed by messages
    std::vector<Message> chat_history() const;

private:
    Outcome<AgentRunStep> decide_turn(TurnState turn);
    Outcome<TurnResolution> advance_resolution();
    std::optional<InvalidToolCallContext> context_for(const ResolvingState& s) const;
    void append_assistant(const std::optional<std::string>& id, std::vector<AssistantContent> content);

    std::vector<Message> messages_;
    std::vector<CompletionCall> completion_calls_;
    // Kept apart from `messages_`, so what the run added stays separable. With 2 history entries
    // and 3 run messages, the combined list has 5 and the run's first is at index 2. Unset differs
    // from an empty history.
    std::optional<std::vector<Message>> history_;
    // The payloads below sit beside this value rather than inside it, so each transition has to
    // update both together.
    State state_ = State::Ready;
    std::unique_ptr<ResolvingState> resolving_;
    std::unique_ptr<TurnState> accepted_;
    std::vector<PendingToolCall> pending_;
    std::unique_ptr<PromptResponse> finished_;
    std::uint64_t output_reprompts_ = 0;
    std::uint64_t turns_ = 0;
    Usage usage_;
    std::uint64_t completion_call_seq_ = 0;
    std::uint64_t invalid_tool_call_retries_ = 0;
    // The two streamed flags are kept on the run because a streamed turn is fed in through
    // separate calls, and a later call must be able to see what an earlier one did.
    bool streamed_turn_rolled_back_ = false;
    bool streamed_call_recorded_ = false;
};

// Empty: no part, or one text part with empty text and no extra fields.
bool content_is_empty(const std::vector<AssistantContent>& content);

}  // namespace velmora::kiln_agent
