/*
 * Drives one agent conversation as a state machine that does no I/O itself: it hands out steps
 * (call the model, run tools, complete) and waits for the driver to feed each outcome back. A turn
 * goes from Ready to AwaitingModelResponse, through Resolving if it came in whole, to
 * TurnAccepted, and from there to tool results, another prompt or the final response. Streamed
 * turns skip Resolving, as their invalid calls are settled while the stream runs. messages_
 * collects the run's own messages, and in Ready its last one is the next prompt. Calls out of
 * order yield a protocol error.
 */
#include "kiln/agent/run.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"
#include "kiln/core/json_utils.hpp"

namespace velmora::kiln_agent {

using kiln_core::Text;

namespace {

std::vector<std::string> to_list(const NameSet& s) { return {s.begin(), s.end()}; }

bool is_call(const AssistantContent& c) { return std::holds_alternative<ToolCall>(c); }

bool any_call(const std::vector<AssistantContent>& content) {
    for (const auto& c : content) {
        if (is_call(c)) return true;
    }
    return false;
}

// Reasoning alone does not count as an answer, nor does an empty text; decide_turn uses this to
// tell a silent turn from a real one.
bool substantive(const AssistantContent& c) {
    if (is_call(c) || std::holds_alternative<kiln_core::Image>(c)) return true;
    if (const auto* t = std::get_if<Text>(&c)) return !t->text.empty();
    return false;
}

void add_usage(Usage& into, const Usage& u) {
    into.input_tokens += u.input_tokens;
    into.output_tokens += u.output_tokens;
    into.total_tokens += u.total_tokens;
    into.cache_read_input_tokens += u.cache_read_input_tokens;
    into.cache_creation_input_tokens += u.cache_creation_input_tokens;
    into.tool_use_prompt_tokens += u.tool_use_prompt_tokens;
    into.reasoning_tokens += u.reasoning_tokens;
}

// The string entries of the schema's top-level "required" that `value` lacks.
std::vector<std::string> missing_required(const std::optional<Value>& schema, const nlohmann::json& value) {
    // An empty result means nothing is known to be missing, which includes having no schema or no
    // "required" array. A value that is not an object lacks each listed name: for required ["a"],
    // {"a":null} passes while [1] reports a. Types are not checked.
    std::vector<std::string> out;
    if (!schema || schema->is_null()) return out;
    const auto& s = schema->raw();
    if (!s.is_object()) return out;
    auto it = s.find("required");
    if (it == s.end() || !it->is_array()) return out;
    for (const auto& name : *it) {
        if (!name.is_string()) continue;
        const auto& n = name.get_ref<const std::string&>();
        if (!value.is_object() || !value.contains(n)) out.push_back(n);
    }
    return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

}  // namespace

// Two empty texts count as content, and so does one empty text that carries additional_params;
// decide_turn keeps such turns in the history.
bool content_is_empty(const std::vector<AssistantContent>& content) {
    if (content.empty()) return true;
    if (content.size() != 1) return false;
    const auto* t = std::get_if<Text>(&content[0]);
    return t && t->text.empty() && !t->additional_params;
}

PromptError InvalidToolCallDiagnostic::unknown(std::string name) const {
    return unknown_tool_call_error(std::move(name), to_list(available), to_list(allowed), history);
}

PromptError unknown_tool_call_error(std::string tool_name, std::vector<std::string> available,
                                    std::vector<std::string> allowed, std::vector<Message> chat_history) {
    return PromptError::unknown_tool_call(std::move(tool_name), std::move(available), std::move(allowed),
                                          std::move(chat_history));
}

// ---- partial streamed turns

std::optional<Message> PartialStreamedTurn::assistant_message(const ToolCall* extra) const {
    // Rebuilds the turn as far as it was streamed: reasoning, then text, then the finished calls
    // and last `extra`, the call being judged. With nothing streamed and no extra there is no
    // message, so no empty assistant turn is stored.
    kiln_core::AssistantMessage m;
    m.id = message_id;
    for (const auto& r : reasoning) m.content.emplace_back(r);
    if (text && !text->empty()) m.content.push_back(AssistantContent::text(*text));
    for (const auto& c : tool_calls) m.content.emplace_back(c);
    if (extra) m.content.emplace_back(*extra);
    if (m.content.empty()) return std::nullopt;
    return Message(std::move(m));
}

std::pair<Message, Message> PartialStreamedTurn::rollback_messages(const ToolCall& invalid,
                                                                   const std::string& result_text) const {
    // Passing the invalid call guarantees content, so the optional is set. Each call in the
    // assistant message then gets one result in the user message, in the same order: earlier calls
    // the not-executed text, the invalid one `result_text`.
    Message assistant = *assistant_message(&invalid);
    kiln_core::UserMessage user;
    for (const auto& c : tool_calls) {
        user.content.push_back(tool_result_message(c.id, c.provider, c.function.name, std::string(kNotExecutedText)));
    }
    user.content.push_back(tool_result_message(invalid.id, invalid.provider, invalid.function.name, result_text));
    return {std::move(assistant), Message(std::move(user))};
}

// ---- the run

AgentRun::AgentRun(Message prompt) { messages_.push_back(std::move(prompt)); }

AgentRun AgentRun::with_history(std::vector<Message> history) && {
    history_ = std::move(history);
    return std::move(*this);
}

std::vector<Message> AgentRun::chat_history() const {
    std::vector<Message> out;
    if (history_) out = *history_;
    out.insert(out.end(), messages_.begin(), messages_.end());
    return out;
}

PromptError AgentRun::cancel_error(std::string_view reason) const {
    return PromptError::prompt_cancelled(chat_history(), reason);
}

// Reported as PromptCancelled and told apart by the text prefix. The state is left as it is, so a
// driver that called too early can still make the expected call.
PromptError AgentRun::protocol_violation(std::string_view message) const {
    return PromptError::prompt_cancelled(chat_history(),
                                         "agent run driver protocol violation: " + std::string(message));
}

void AgentRun::append_assistant(const std::optional<std::string>& id, std::vector<AssistantContent> content) {
    messages_.push_back(kiln_core::AssistantMessage{id, std::move(content)});
}

CompletionCall AgentRun::record_completion_call(Usage usage, ResponseIdentity identity,
                                                std::optional<FinishReason> reason, Value raw) {
    // The number is taken before the increment, so the first call is 0. Usage joins the run's
    // total here, so a turn recorded twice would be counted twice; streamed_call_recorded_ guards
    // the streamed paths against that.
    CompletionCall call{completion_call_seq_, usage, std::move(identity), std::move(reason), std::move(raw)};
    ++completion_call_seq_;
    completion_calls_.push_back(call);
    add_usage(usage_, usage);
    return call;
}

PromptResponse AgentRun::finish(std::string output, std::vector<AssistantContent> content,
                                std::uint64_t output_tool_calls) {
    // Copies messages_, so a closing assistant message must be appended before this runs. The
    // caller's earlier history_ is not part of it. The copy kept in finished_ lets next_step hand
    // out the same response again.
    PromptResponse r = PromptResponse::make(std::move(output), usage_)
                           .with_messages(messages_)
                           .with_completion_calls(completion_calls_);
    r.output_tool_calls = output_tool_calls;
    r = std::move(r).with_content(std::move(content));
    finished_ = std::make_unique<PromptResponse>(r);
    state_ = State::Finished;
    return r;
}

std::optional<std::vector<AssistantContent>> AgentRun::accepted_turn_choice() const {
    if (state_ != State::TurnAccepted || !accepted_ || accepted_->content.empty()) return std::nullopt;
    return accepted_->content;
}

bool AgentRun::text_satisfies_output_schema(std::string_view text) const {
    Value parsed;
    try {
        // Parsing decides first, then the required names. Without a schema any valid JSON passes,
        // while plain prose fails.
        parsed = Value::parse(utf8_util::trim(text));
    } catch (const std::exception&) {
        return false;
    }
    return missing_required(output_schema, parsed.raw()).empty();
}

Outcome<AgentRunStep> AgentRun::reprompt_for_output() {
    // Callers check turns_ < max_turns first, so the nested next_step finds the limit not reached
    // and returns a CallModel step at once.
    ++output_reprompts_;
    state_ = State::Ready;
    return next_step();
}

Outcome<AgentRunStep> AgentRun::next_step() {
    switch (state_) {
        case State::Ready: {
            // Counts model calls, including retries and reprompts: with max_turns 2 the third
            // visit to Ready fails, and with 0 the first does.
            if (turns_ >= max_turns) {
                state_ = State::Failed;
                return PromptError::max_turns(max_turns, chat_history(), messages_.back());
            }
            ++turns_;
            // Both flags belong to one model call. Clearing them here closes the window in which a
            // rolled-back stream may still report its usage.
            streamed_turn_rolled_back_ = false;
            streamed_call_recorded_ = false;
            state_ = State::AwaitingModelResponse;
            AgentRunStep::CallModel step;
            if (history_) step.chat_history = *history_;
            // Splits messages_ into past and prompt. After one tool round it holds prompt,
            // assistant turn and results, so the first two join the history and the results become
            // the prompt. The constructor puts in the first message, so back() exists.
            step.chat_history.insert(step.chat_history.end(), messages_.begin(), messages_.end() - 1);
            step.prompt = messages_.back();
            step.turn = turns_;
            return AgentRunStep{std::move(step)};
        }
        case State::AwaitingModelResponse:
            return protocol_violation("next_step called while a model response is pending; feed it via model_response first");
        case State::Resolving:
            return protocol_violation(
                "next_step called while an invalid tool-call resolution is pending; answer it via resolve_invalid_tool_call first");
        case State::TurnAccepted: {
            // Failed is set beforehand so that an error returned from decide_turn ends the run;
            // its other exits set their own state.
            state_ = State::Failed;
            auto turn = std::move(accepted_);
            return decide_turn(std::move(*turn));
        }
        case State::AwaitingToolResults:
            return AgentRunStep{AgentRunStep::CallTools{pending_}};
        case State::Finished:
            return AgentRunStep{AgentRunStep::Complete{*finished_}};
        case State::Failed:
            break;
    }
    return protocol_violation("next_step called after the run already failed or was misdriven");
}

Outcome<AgentRunStep> AgentRun::decide_turn(TurnState turn) {
    auto& content = turn.content;
    // 1. A call of the structured-output tool.
    if (turn.has_tool_calls && output_tool) {
        const ToolCall* first = nullptr;
        std::uint64_t count = 0;
        // The first call of the output tool supplies the result and further ones are merely
        // counted. Real tools called in the same turn are not handed out to run once the output
        // tool is among the calls.
        for (const auto& c : content) {
            const auto* call = std::get_if<ToolCall>(&c);
            if (!call || call->function.name != *output_tool) continue;
            if (!first) first = call;
            ++count;
        }
        if (first) {
            const std::string args = kiln_core::json_utils::serialize_json_value(first->function.arguments);
            const auto missing = missing_required(output_schema, first->function.arguments.raw());
            // Reprompts while both budgets allow it. Once either is spent, the arguments are taken
            // as the result even with fields missing.
            if (!missing.empty() && output_reprompts_ < max_output_reprompts && turns_ < max_turns) {
                const ToolCall call = *first;
                const std::string msg = "The `" + *output_tool + "` arguments were missing required field(s): " +
                                        join(missing, ", ") + ". Call `" + *output_tool +
                                        "` again with every required field.";
                // Built before `content` is moved into the history. It answers the other calls of
                // the turn too, so no call is left without a result in the next request.
                auto user = invalid_tool_retry_user_message(content, call.id, msg);
                append_assistant(turn.message_id, std::move(content));
                if (user) messages_.push_back(std::move(*user));
                return reprompt_for_output();
            }
            // The stored turn has its calls replaced by the arguments as text, so the history ends
            // without a call that nobody answered.
            std::vector<AssistantContent> final_content;
            for (auto& c : content) {
                if (!is_call(c)) final_content.push_back(std::move(c));
            }
            final_content.push_back(AssistantContent::text(args));
            append_assistant(turn.message_id, final_content);
            return AgentRunStep{AgentRunStep::Complete{finish(args, std::move(final_content), count)}};
        }
    }
    // 2. Keep the turn.
    if (!content_is_empty(content)) append_assistant(turn.message_id, content);
    // 3. No answer at all.
    bool any_substantive = false;
    // A turn without a substantive item fails here just for Length or ContentFilter. With another
    // finish reason, or none, it goes on to the text path with an empty text.
    for (const auto& c : content) any_substantive = any_substantive || substantive(c);
    if (!any_substantive && !completion_calls_.empty()) {
        const auto& reason = completion_calls_.back().finish_reason;
        if (reason && (reason->kind == FinishReason::Kind::Length || reason->kind == FinishReason::Kind::ContentFilter)) {
            const bool length = reason->kind == FinishReason::Kind::Length;
            return PromptError::completion(CompletionError::response(
                std::string("the model produced no answer and stopped with finish_reason=") +
                (length ? "Length" : "ContentFilter") + "; " +
                (length ? "the turn ran out of output budget before producing one — raise max_tokens for this request"
                        : "the provider filtered the response — the content, not the budget, is what it objected to")));
        }
    }
    // 4. Tool calls to run.
    if (turn.has_tool_calls) {
        // A turn of real tool calls restores the reprompt budget, so the limit covers failed
        // answers since the last such turn and not the whole run.
        output_reprompts_ = 0;
        std::vector<bool> used(turn.call_links.size(), false);
        pending_.clear();
        for (std::size_t i = 0; i < content.size(); ++i) {
            const auto* call = std::get_if<ToolCall>(&content[i]);
            if (!call) continue;
            PendingToolCall p{*call, std::nullopt, std::nullopt};
            for (std::size_t k = 0; k < turn.call_links.size(); ++k) {
                // Each link is used once, so calls sharing an id pair up in order: with links (x,
                // 1) and (x, 2) the first x gets 1 and the second 2. A call without a link keeps
                // an empty internal id.
                if (!used[k] && turn.call_links[k].first == call->id.str()) {
                    used[k] = true;
                    p.internal_call_id = turn.call_links[k].second;
                    break;
                }
            }
            // Prefilled results are keyed by position in `content`, not by call id, which is why
            // `i` also counts items that are not calls.
            if (auto it = turn.prefilled_results.find(i); it != turn.prefilled_results.end()) p.prefilled_result = it->second;
            pending_.push_back(std::move(p));
        }
        state_ = State::AwaitingToolResults;
        return AgentRunStep{AgentRunStep::CallTools{pending_}};
    }
    // 5. A text answer.
    const std::string text = assistant_text_from_choice(content);
    // Without an output tool the text is accepted straight away. With one, prose earns a reprompt,
    // while JSON with the required fields passes, as does empty content or any text once a budget
    // is spent.
    if (output_tool && !content_is_empty(content) && output_reprompts_ < max_output_reprompts && turns_ < max_turns &&
        !text_satisfies_output_schema(text)) {
        messages_.push_back(Message::user("Provide your final answer by calling the `" + *output_tool +
                                          "` tool with the structured result as its arguments, not as plain text."));
        return reprompt_for_output();
    }
    return AgentRunStep{AgentRunStep::Complete{finish(text, std::move(content), 0)}};
}

Outcome<TurnResolution> AgentRun::model_response(ModelTurn turn) {
    if (state_ != State::AwaitingModelResponse) {
        return protocol_violation("model_response called without a pending CallModel step");
    }
    if (streamed_call_recorded_) {
        return protocol_violation(
            "model_response called after record_streamed_completion_call for the same turn; feed streamed turns via streamed_turn");
    }
    record_completion_call(turn.usage, turn.identity, turn.finish_reason, std::move(turn.raw_response));
    auto s = std::make_unique<ResolvingState>();
    s->has_tool_calls = any_call(turn.choice);
    // `working` takes the redirects and skips, while `choice` keeps what the model sent, for
    // diagnostics and for a retry. The copy must come before the move on the next line.
    s->working = turn.choice;
    s->choice = std::move(turn.choice);
    s->message_id = turn.identity.message_id;
    s->available_tools = std::move(turn.available_tools);
    s->allowed_tools = std::move(turn.allowed_tools);
    resolving_ = std::move(s);
    state_ = State::Resolving;
    return advance_resolution();
}

std::vector<Message> AgentRun::diagnostic_history(const ResolvingState& s) const {
    std::vector<Message> out = chat_history();
    out.push_back(kiln_core::AssistantMessage{s.message_id, s.choice});
    return out;
}

std::optional<InvalidToolCallContext> AgentRun::context_for(const ResolvingState& s) const {
    // No value means there is nothing to object to at the cursor: it is past the end, not on a
    // call, or on an allowed name. So the function serves both as the check and as the source of
    // the context.
    if (s.cursor >= s.working.size()) return std::nullopt;
    const auto* call = std::get_if<ToolCall>(&s.working[s.cursor]);
    if (!call || s.allowed_tools.count(call->function.name)) return std::nullopt;
    InvalidToolCallContext ctx;
    ctx.tool_name = call->function.name;
    ctx.available_tools = to_list(s.available_tools);
    ctx.allowed_tools = to_list(s.allowed_tools);
    ctx.chat_history = diagnostic_history(s);
    ctx.tool_call_id = call->id.str();
    ctx.arguments = kiln_core::json_utils::serialize_json_value(call->function.arguments);
    ctx.tool_choice = tool_choice;
    ctx.streamed = false;
    return ctx;
}

std::optional<InvalidToolCallContext> AgentRun::pending_invalid_tool_call() const {
    if (state_ != State::Resolving || !resolving_) return std::nullopt;
    return context_for(*resolving_);
}

Outcome<TurnResolution> AgentRun::advance_resolution() {
    auto& s = *resolving_;
    // The cursor only moves forward, so after a resolution the scan resumes where it stopped.
    // Invalid calls are reported one per return.
    while (s.cursor < s.working.size()) {
        if (auto ctx = context_for(s)) return TurnResolution{TurnResolution::InvalidToolCall{std::move(*ctx)}};
        ++s.cursor;
    }
    // One skipped call holds back the whole turn: each call still without a result gets the
    // not-executed text. With A valid and B skipped, A is prefilled as not executed and B keeps
    // its skip text.
    if (s.has_prefilled) {
        for (std::size_t i = 0; i < s.working.size(); ++i) {
            const auto* call = std::get_if<ToolCall>(&s.working[i]);
            if (!call || s.prefilled_results.count(i)) continue;
            s.prefilled_results.emplace(
                i, tool_result_message(call->id, call->provider, call->function.name, std::string(kNotExecutedText)));
        }
    }
    auto t = std::make_unique<TurnState>();
    t->content = std::move(s.working);
    t->message_id = std::move(s.message_id);
    t->prefilled_results = std::move(s.prefilled_results);
    t->has_tool_calls = s.has_tool_calls;
    const bool modified = s.modified;
    resolving_.reset();
    accepted_ = std::move(t);
    state_ = State::TurnAccepted;
    return TurnResolution{TurnResolution::Accepted{modified}};
}

Outcome<TurnResolution> AgentRun::ignore_invalid_tool_call() {
    if (!pending_invalid_tool_call()) {
        return protocol_violation("ignore_invalid_tool_call called without a pending invalid tool call");
    }
    auto& s = *resolving_;
    // The cursor stays put, as the next item has slid into its place.
    s.working.erase(s.working.begin() + static_cast<std::ptrdiff_t>(s.cursor));
    // Positions after the dropped call move up by one.
    std::map<std::size_t, UserContent> moved;
    for (auto& [i, r] : s.prefilled_results) moved.emplace(i > s.cursor ? i - 1 : i, std::move(r));
    s.prefilled_results = std::move(moved);
    s.has_tool_calls = any_call(s.working);
    return advance_resolution();
}

Outcome<ValidatedInvalidToolCallAction> AgentRun::validate_invalid_tool_call_action(InvalidToolCallAction action,
                                                                                    const InvalidToolCallDiagnostic& d) {
    using K = InvalidToolCallAction::Kind;
    using V = ValidatedInvalidToolCallAction::Kind;
    // Shared by whole and streamed turns, so both draw on one retry count; with a limit of 2 the
    // third Retry fails. Leaving the switch by break means refusal: the run fails with an
    // unknown-tool error for the call at hand.
    switch (action.kind) {
        case K::Retry:
            if (invalid_tool_call_retries_ >= max_invalid_tool_call_retries) break;
            ++invalid_tool_call_retries_;
            return ValidatedInvalidToolCallAction{V::Retry, std::move(action.text)};
        case K::Redirect:
            // The error names the requested target, not the tool the model called.
            if (!d.allowed.count(action.text)) {
                state_ = State::Failed;
                return d.unknown(action.text);
            }
            return ValidatedInvalidToolCallAction{V::Redirect, std::move(action.text)};
        case K::Skip:
            // Under a choice of None a skip is refused, so the call ends the run.
            if (tool_choice && tool_choice->kind == ToolChoice::Kind::None) break;
            return ValidatedInvalidToolCallAction{V::Skip, std::move(action.text)};
        case K::Cancel:
            state_ = State::Failed;
            return PromptError::prompt_cancelled(d.history, action.text);
        case K::Fail:
        case K::Continue:
            break;
    }
    state_ = State::Failed;
    return d.unknown(d.call.function.name);
}

Outcome<TurnResolution> AgentRun::resolve_invalid_tool_call(InvalidToolCallAction action) {
    if (!pending_invalid_tool_call()) {
        return protocol_violation("resolve_invalid_tool_call called without a pending invalid tool call");
    }
    auto& s = *resolving_;
    const ToolCall call = std::get<ToolCall>(s.working[s.cursor]);
    // Set first, so that an action refused below leaves the run failed; the accepted ones
    // overwrite it.
    state_ = State::Failed;
    InvalidToolCallDiagnostic diag{call, s.available_tools, s.allowed_tools, diagnostic_history(s)};
    auto v = validate_invalid_tool_call_action(std::move(action), diag);
    if (auto* e = std::get_if<PromptError>(&v)) {
        resolving_.reset();
        return std::move(*e);
    }
    auto& ok = std::get<ValidatedInvalidToolCallAction>(v);
    switch (ok.kind) {
        case ValidatedInvalidToolCallAction::Kind::Retry: {
            // Answers the turn as the model sent it, from `choice`, so earlier redirects and skips
            // in `working` are dropped. The message is built before `choice` is moved away.
            auto user = invalid_tool_retry_user_message(s.choice, call.id, ok.text);
            append_assistant(s.message_id, std::move(s.choice));
            if (user) messages_.push_back(std::move(*user));
            resolving_.reset();
            state_ = State::Ready;
            return TurnResolution{TurnResolution::Reprompt{}};
        }
        case ValidatedInvalidToolCallAction::Kind::Redirect:
            // The cursor is not advanced: the loop checks the call once more and passes it, since
            // validation has found the new name in the allowed set.
            std::get<ToolCall>(s.working[s.cursor]).function.name = ok.text;
            s.modified = true;
            state_ = State::Resolving;
            return advance_resolution();
        case ValidatedInvalidToolCallAction::Kind::Skip:
            // The result is stored by position, then the cursor steps past the call, whose name is
            // still not allowed and would otherwise be reported again.
            s.prefilled_results.insert_or_assign(
                s.cursor, UserContent(tool_result_message(call.id, call.provider, call.function.name, ok.text)));
            s.modified = true;
            s.has_prefilled = true;
            ++s.cursor;
            state_ = State::Resolving;
            return advance_resolution();
    }
    return protocol_violation("unreachable");
}

Outcome<Done> AgentRun::tool_results(std::vector<UserContent> results) {
    if (state_ != State::AwaitingToolResults) {
        return protocol_violation("tool_results called without a pending CallTools step");
    }
    // An empty list fails the run, whereas mismatched results are protocol errors that leave
    // pending_ and the state alone, so the driver can answer again.
    if (results.empty()) {
        state_ = State::Failed;
        return PromptError::prompt_cancelled(chat_history(), "tool execution produced no tool results");
    }
    std::vector<std::string> open;
    // Ids are crossed off one by one, in any order. With a and b pending, results b, a pass, while
    // a, a fails at the second a.
    for (const auto& p : pending_) open.push_back(p.tool_call.id.str());
    for (const auto& r : results) {
        const auto* tr = std::get_if<kiln_core::ToolResult>(&r);
        if (!tr) return protocol_violation("tool_results received content that is not a tool result");
        auto it = std::find(open.begin(), open.end(), tr->call.str());
        if (it == open.end()) {
            return protocol_violation("tool_results received a result for unknown or already-answered tool call id `" +
                                      tr->call.str() + "`");
        }
        open.erase(it);
    }
    if (!open.empty()) return protocol_violation("tool_results left pending tool call id(s) unanswered: " + debug_list(open));
    messages_.push_back(kiln_core::UserMessage{std::move(results)});
    pending_.clear();
    state_ = State::Ready;
    return Done{};
}

Outcome<Done> AgentRun::retry_model_turn(std::optional<std::string> feedback) {
    if (state_ != State::TurnAccepted || !accepted_) {
        return protocol_violation("retry_model_turn called without an accepted turn awaiting advancement");
    }
    auto turn = std::move(accepted_);
    // Keeping such a turn and adding plain feedback would leave its calls unanswered, so it is
    // refused and the run fails.
    if (turn->has_tool_calls) {
        state_ = State::Failed;
        return PromptError::prompt_cancelled(
            chat_history(), "model-turn retry does not support tool-bearing model turns; use tool-call hooks instead");
    }
    // Without feedback the turn is discarded and messages_ stays as it was, so the same prompt is
    // sent again. Either way the retry uses up a turn.
    if (feedback) {
        if (!content_is_empty(turn->content)) append_assistant(turn->message_id, std::move(turn->content));
        messages_.push_back(Message::user(*feedback));
    }
    state_ = State::Ready;
    return Done{};
}

// ---- streamed feeding

Outcome<Done> AgentRun::streamed_turn(StreamedTurn turn) {
    if (state_ != State::AwaitingModelResponse) {
        return protocol_violation("streamed_turn called without a pending CallModel step");
    }
    // A stream that has not reported its usage still gets a record with zero usage, so decide_turn
    // finds the finish reason of this turn and not of the one before.
    if (!streamed_call_recorded_) {
        streamed_call_recorded_ = true;
        record_completion_call(Usage{}, ResponseIdentity{turn.message_id, std::nullopt, std::nullopt}, turn.finish_reason,
                               Value());
    }
    for (const auto& c : turn.content) {
        const auto* call = std::get_if<ToolCall>(&c);
        // A name that is not allowed can no longer be resolved at this point and ends the run. It
        // has to go through resolve_streamed_invalid_tool_call beforehand and, on a redirect,
        // arrive here already renamed.
        if (!call || turn.allowed_tools.count(call->function.name)) continue;
        state_ = State::Failed;
        std::vector<Message> history = chat_history();
        if (!turn.content.empty()) history.push_back(kiln_core::AssistantMessage{turn.message_id, turn.content});
        return unknown_tool_call_error(call->function.name, to_list(turn.available_tools), to_list(turn.allowed_tools),
                                       std::move(history));
    }
    auto t = std::make_unique<TurnState>();
    t->has_tool_calls = any_call(turn.content);
    t->content = std::move(turn.content);
    t->call_links = std::move(turn.call_links);
    t->message_id = std::move(turn.message_id);
    accepted_ = std::move(t);
    state_ = State::TurnAccepted;
    return Done{};
}

Outcome<CompletionCall> AgentRun::record_streamed_completion_call(Usage usage, ResponseIdentity identity,
                                                                  std::optional<FinishReason> reason, Value raw) {
    // Usage may arrive after a rollback has already set Ready, so that state is accepted too,
    // until next_step clears the flag.
    const bool allowed = state_ == State::AwaitingModelResponse || (state_ == State::Ready && streamed_turn_rolled_back_);
    if (!allowed) {
        return protocol_violation("record_streamed_completion_call called without a pending or rolled-back CallModel step");
    }
    if (streamed_call_recorded_) {
        return protocol_violation("record_streamed_completion_call called twice for the same model turn");
    }
    streamed_call_recorded_ = true;
    return record_completion_call(usage, std::move(identity), std::move(reason), std::move(raw));
}

StreamedResolution AgentRun::abandon_streamed_turn(const PartialStreamedTurn& partial, const ToolCall& invalid,
                                                   const std::string& result_text,
                                                   std::optional<kiln_core::ToolResult> result) {
    // Stores both halves of the rolled-back turn, which leaves its tool results as the next
    // prompt. Retry and Skip differ just in whether `result` is handed back.
    auto [assistant, user] = partial.rollback_messages(invalid, result_text);
    messages_.push_back(std::move(assistant));
    messages_.push_back(std::move(user));
    streamed_turn_rolled_back_ = true;
    state_ = State::Ready;
    return StreamedResolution{false, {}, std::move(result)};
}

std::vector<Message> AgentRun::streamed_diagnostic_history(const PartialStreamedTurn& partial,
                                                           const ToolCall& call) const {
    std::vector<Message> out = chat_history();
    if (auto m = partial.assistant_message(&call)) out.push_back(std::move(*m));
    return out;
}

InvalidToolCallContext AgentRun::streamed_invalid_tool_call_context(const PartialStreamedTurn& partial,
                                                                    const StreamedInvalidToolCall& call) const {
    InvalidToolCallContext ctx;
    ctx.tool_name = call.tool_call.function.name;
    ctx.available_tools = to_list(call.available_tools);
    ctx.allowed_tools = to_list(call.allowed_tools);
    ctx.chat_history = streamed_diagnostic_history(partial, call.tool_call);
    ctx.tool_call_id = call.tool_call.id.str();
    ctx.internal_call_id = call.internal_call_id;
    ctx.arguments = call.arguments;
    ctx.tool_choice = tool_choice;
    ctx.streamed = true;
    return ctx;
}

Outcome<StreamedResolution> AgentRun::resolve_streamed_invalid_tool_call(const PartialStreamedTurn& partial,
                                                                         const StreamedInvalidToolCall& call,
                                                                         InvalidToolCallAction action) {
    if (state_ != State::AwaitingModelResponse) {
        return protocol_violation("resolve_streamed_invalid_tool_call called without a pending CallModel step");
    }
    InvalidToolCallDiagnostic diag{call.tool_call, call.available_tools, call.allowed_tools,
                                   streamed_diagnostic_history(partial, call.tool_call)};
    auto v = validate_invalid_tool_call_action(std::move(action), diag);
    if (auto* e = std::get_if<PromptError>(&v)) return std::move(*e);
    auto& ok = std::get<ValidatedInvalidToolCallAction>(v);
    const ToolCall& c = call.tool_call;
    switch (ok.kind) {
        case ValidatedInvalidToolCallAction::Kind::Redirect:
            // The state stays AwaitingModelResponse and the stream can go on; the driver has to
            // apply the new name itself, since streamed_turn checks the names again.
            return StreamedResolution{true, ok.text, std::nullopt};
        case ValidatedInvalidToolCallAction::Kind::Retry:
            return abandon_streamed_turn(partial, c, ok.text, std::nullopt);
        case ValidatedInvalidToolCallAction::Kind::Skip:
            // Unlike in a whole turn, a skip here abandons the turn as a retry does, but without
            // using up the retry count, and it returns the result that was stored for the call.
            return abandon_streamed_turn(partial, c, ok.text,
                                         tool_result_message(c.id, c.provider, c.function.name, ok.text));
    }
    return protocol_violation("unreachable");
}

}  // namespace velmora::kiln_agent
