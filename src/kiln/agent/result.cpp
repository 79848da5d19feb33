/*
 * Builds the values a run ends with and the messages that answer tool calls. A response is made
 * from its text and then filled by chained setters that work on a temporary. Errors come from
 * factories that compose the readable text and keep the cause or the conversation beside it, so
 * that a caller can inspect what happened. A streaming error wraps either kind of failure and can
 * be turned back into a prompt error.
 */
#include "kiln/agent/result.hpp"

namespace velmora::kiln_agent {

PromptResponse PromptResponse::make(std::string output, Usage usage) {
    PromptResponse r;
    // Must come before the next line, which moves `output` away.
    r.content.push_back(AssistantContent::text(output));
    r.output = std::move(output);
    r.usage = usage;
    return r;
}
PromptResponse PromptResponse::with_content(std::vector<AssistantContent> c) && {
    content = std::move(c);
    return std::move(*this);
}
PromptResponse PromptResponse::with_messages(std::vector<Message> m) && {
    messages = std::move(m);
    return std::move(*this);
}
PromptResponse PromptResponse::with_completion_calls(std::vector<CompletionCall> c) && {
    completion_calls = std::move(c);
    return std::move(*this);
}

// Escapes just quotes and backslashes, so the name a"b prints as ["a\"b"]; an empty list prints as
// [].
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : names[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

PromptError::PromptError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

PromptError PromptError::completion(CompletionError e) {
    // The text is read from `e` before the next line moves it into the optional; the other
    // factories keep the same order of message first, moves after.
    PromptError p(Kind::CompletionError, std::string("CompletionError: ") + e.what());
    p.completion_ = std::move(e);
    return p;
}
PromptError PromptError::memory(kiln_core::MemoryError e) {
    PromptError p(Kind::MemoryError, std::string("MemoryError: ") + e.what());
    p.memory_ = std::move(e);
    return p;
}
PromptError PromptError::max_turns(std::uint64_t max_turns, std::vector<Message> chat_history, Message prompt) {
    PromptError p(Kind::MaxTurnsError, "MaxTurnsError: reached max turns limit: " + std::to_string(max_turns));
    p.max_turns_ = max_turns;
    p.history_ = std::move(chat_history);
    p.prompt_ = std::move(prompt);
    return p;
}
PromptError PromptError::prompt_cancelled(std::vector<Message> chat_history, std::string_view reason) {
    PromptError p(Kind::PromptCancelled, "PromptCancelled: " + std::string(reason));
    p.history_ = std::move(chat_history);
    p.reason_ = std::string(reason);
    return p;
}
PromptError PromptError::unknown_tool_call(std::string tool_name, std::vector<std::string> available,
                                           std::vector<std::string> allowed, std::vector<Message> chat_history) {
    PromptError p(Kind::UnknownToolCall, "UnknownToolCall: model attempted to call unknown or disallowed tool `" +
                                             tool_name + "`. Available tools: " + debug_list(available) +
                                             ". Allowed tools for this turn: " + debug_list(allowed));
    p.tool_name_ = std::move(tool_name);
    p.available_ = std::move(available);
    p.allowed_ = std::move(allowed);
    p.history_ = std::move(chat_history);
    return p;
}

// The view points into the stored completion error, so it must not outlive this PromptError.
std::optional<std::string_view> PromptError::provider_response_body() const {
    if (!completion_) return std::nullopt;
    using K = kiln_core::http_client::Error::Kind;
    // An HTTP error decides the answer alone: if its kind carries no message or details, the
    // result is empty and the provider error below is not consulted.
    if (const auto& h = completion_->http_error()) {
        if (h->kind() == K::InvalidStatusCodeWithMessage || h->kind() == K::InvalidStatusCodeWithDetails) {
            return std::string_view(h->payload());
        }
        return std::nullopt;
    }
    if (completion_->kind() == CompletionError::Kind::ProviderResponse && completion_->provider_response_error()) {
        return std::string_view(completion_->provider_response_error()->body);
    }
    return std::nullopt;
}

// The base class is initialised before the members, so e.what() is read before `e` is moved.
// Copies of the error share one immutable cause.
StreamingError::StreamingError(CompletionError e)
    : Error(std::string("CompletionError: ") + e.what()), completion_(std::make_shared<const CompletionError>(std::move(e))) {}
StreamingError::StreamingError(PromptError e)
    : Error(std::string("PromptError: ") + e.what()), prompt_(std::make_shared<const PromptError>(std::move(e))) {}

PromptError StreamingError::into_prompt_error() const {
    if (prompt_) return *prompt_;
    // Each constructor sets exactly one of the two pointers, so without a prompt error the
    // completion error is there.
    return PromptError::completion(*completion_);
}

kiln_core::ToolResult tool_result_message(kiln_core::ToolCallId call, std::optional<kiln_core::ProviderCallId> provider,
                                          std::string name, std::string text) {
    kiln_core::ToolResult r{std::move(call), std::move(provider), std::move(name), {}};
    r.content.push_back(kiln_core::ToolResultContent::text(std::move(text)));
    return r;
}

std::string assistant_text_from_choice(const std::vector<AssistantContent>& choice) {
    std::string out;
    for (const auto& c : choice) {
        // Texts are joined with nothing between them: "a" and "b" give "ab". Other kinds of
        // content are passed over, and without text the result is empty.
        if (const auto* t = std::get_if<kiln_core::Text>(&c)) out += t->text;
    }
    return out;
}

std::optional<Message> invalid_tool_retry_user_message(const std::vector<AssistantContent>& items,
                                                       const kiln_core::ToolCallId& invalid_id,
                                                       const std::string& diagnostic) {
    kiln_core::UserMessage msg;
    for (const auto& c : items) {
        const auto* call = std::get_if<kiln_core::ToolCall>(&c);
        if (!call) continue;
        // Matches by id, so if two calls share the invalid id both get the diagnostic. Every call
        // needs some answer, since the turn is stored together with this message.
        const std::string text = call->id == invalid_id ? diagnostic : std::string(kNotExecutedText);
        msg.content.push_back(tool_result_message(call->id, call->provider, call->function.name, text));
    }
    if (msg.content.empty()) return std::nullopt;
    return Message(std::move(msg));
}

}  // namespace velmora::kiln_agent
