// How every agent run ends: one response or one error, the record of each
// model call, and the messages that answer the tool calls of a turn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/completion/request.hpp"
#include "kiln/core/service_errors.hpp"

namespace velmora::kiln_agent {

using kiln_core::AssistantContent;
using kiln_core::CompletionError;
using kiln_core::FinishReason;
using kiln_core::Message;
using kiln_core::ResponseIdentity;
using kiln_core::Usage;
using kiln_core::UserContent;
using json::Value;

inline constexpr std::string_view kNotExecutedText =
    "Tool not executed because another tool call in the same assistant turn was invalid.";

// One model call of a run.
struct CompletionCall {
    std::uint64_t seq = 0;
    Usage usage;
    ResponseIdentity identity;
    std::optional<FinishReason> finish_reason;
    Value raw_response;
};

struct PromptResponse {
    std::string output;
    std::vector<CompletionCall> completion_calls;
    std::vector<AssistantContent> content;
    std::optional<std::vector<Message>> messages;
    Usage usage;
    std::uint64_t output_tool_calls = 0;

    static PromptResponse make(std::string output, Usage usage);
    PromptResponse with_content(std::vector<AssistantContent> c) &&;
    PromptResponse with_messages(std::vector<Message> m) &&;
    PromptResponse with_completion_calls(std::vector<CompletionCall> c) &&;
};

// Why a run produced no answer. The text is "{Kind}: {inner}".
class PromptError : public Error {
public:
    enum class Kind : std::uint8_t { CompletionError, MemoryError, MaxTurnsError, PromptCancelled, UnknownToolCall };

    static PromptError completion(CompletionError e);
    static PromptError memory(kiln_core::MemoryError e);
    static PromptError max_turns(std::uint64_t max_turns, std::vector<Message> chat_history, Message prompt);
    static PromptError prompt_cancelled(std::vector<Message> chat_history, std::string_view reason);
    static PromptError unknown_tool_call(std::string tool_name, std::vector<std::string> available,
                                         std::vector<std::string> allowed, std::vector<Message> chat_history);

    Kind kind() const noexcept { return kind_; }
    const std::optional<CompletionError>& completion_error() const noexcept { return completion_; }
    const std::optional<kiln_core::MemoryError>& memory_error() const noexcept { return memory_; }
    std::uint64_t max_turns() const noexcept { return max_turns_; }
    const std::vector<Message>& chat_history() const noexcept { return history_; }
    const std::optional<Message>& prompt() const noexcept { return prompt_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& tool_name() const noexcept { return tool_name_; }
    const std::vector<std::string>& available_tools() const noexcept { return available_; }
    const std::vector<std::string>& allowed_tools() const noexcept { return allowed_; }
    // The body the provider sent with its error, when the error carries one.
    std::optional<std::string_view> provider_response_body() const;

private:
    PromptError(Kind kind, std::string text);
    Kind kind_;
    std::optional<CompletionError> completion_;
    std::optional<kiln_core::MemoryError> memory_;
    std::uint64_t max_turns_ = 0;
    std::vector<Message> history_;
    std::optional<Message> prompt_;
    std::string reason_;
    std::string tool_name_;
    std::vector<std::string> available_;
    std::vector<std::string> allowed_;
};

// The error item of a streamed run: "CompletionError: {}" or "PromptError: {}".
class StreamingError : public Error {
public:
    explicit StreamingError(CompletionError e);
    explicit StreamingError(PromptError e);
    bool is_prompt() const noexcept { return prompt_ != nullptr; }
    const CompletionError* completion() const noexcept { return completion_.get(); }
    const PromptError* prompt() const noexcept { return prompt_.get(); }
    // Completion errors become PromptError::completion.
    PromptError into_prompt_error() const;

private:
    std::shared_ptr<const CompletionError> completion_;
    std::shared_ptr<const PromptError> prompt_;
};

// ["a", "b"]: each name quoted, comma and blank between.
std::string debug_list(const std::vector<std::string>& names);

kiln_core::ToolResult tool_result_message(kiln_core::ToolCallId call, std::optional<kiln_core::ProviderCallId> provider,
                                          std::string name, std::string text);
std::string assistant_text_from_choice(const std::vector<AssistantContent>& choice);
// One user message answering every tool call of a rejected turn: the invalid one with
// `diagnostic`, every other with the not-executed text. None without tool calls.
std::optional<Message> invalid_tool_retry_user_message(const std::vector<AssistantContent>& items,
                                                       const kiln_core::ToolCallId& invalid_id,
                                                       const std::string& diagnostic);

}  // namespace velmora::kiln_agent
