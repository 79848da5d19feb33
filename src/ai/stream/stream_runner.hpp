// The streaming run of every model conversation of the assistant: the entry
// that repairs the history, the completion loop with its hook stack, idle
// watchdog and in-place resends, the segments and tool-call cards shown in
// the chat, and the run memory written back into the run context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/generated_image.hpp"
#include "base/base_app.hpp"
#include "core/error.hpp"
#include "kiln/agent/result.hpp"

namespace velmora {

class AgentService;
class ChatFileStore;
class ChatSessionCacheManager;
class MemoryCompactor;
class ToolActivationStore;
class ToolCallDonePush;
struct RespAgentStatus;

// What a run's final text becomes for its caller.
template <class T>
struct StreamOutput;
template <>
struct StreamOutput<std::string> {
    static std::string from_stream_text(std::string text) { return text; }
};
template <>
struct StreamOutput<RouterDecision> {
    static RouterDecision from_stream_text(const std::string& text) { return AgentRouter::parse_decision(text); }
};
template <>
struct StreamOutput<AuditVerdict> {
    static AuditVerdict from_stream_text(const std::string& text) { return AgentAudit::parse_verdict(text); }
};

// The model sent nothing for the idle limit.
class StreamIdleTimeout : public Error {
public:
    explicit StreamIdleTimeout(std::uint64_t seconds);
    std::uint64_t seconds() const noexcept { return seconds_; }

private:
    std::uint64_t seconds_;
};

// The run's failure has been shown to the user already.
class StreamErrorEmitted : public Error {
public:
    StreamErrorEmitted() : Error("stream error already emitted") {}
    static bool displayed(const std::exception& e) { return dynamic_cast<const StreamErrorEmitted*>(&e) != nullptr; }
};

// One open text or reasoning segment.
struct OpenSegment {
    std::string item_id;
    std::string text;
    std::int64_t started_ms = 0;
    static OpenSegment open();
};

// Pending text, unless blank, as one assistant message; the buffer is emptied.
void push_pending_text(std::vector<kiln_core::Message>& run_messages, std::string& pending);
// Joins the last assistant message when it holds calls only.
void push_tool_call(std::vector<kiln_core::Message>& run_messages, const kiln_core::ToolCall& call);
// The history, then the run's messages, less the addon messages, paired again.
std::vector<kiln_core::Message> merge_run_messages(std::vector<kiln_core::Message> history,
                                                   std::vector<kiln_core::Message> run_messages,
                                                   const std::vector<kiln_core::Message>& addon);
// The text parts of a tool result, one line feed between them.
std::string tool_result_text(const std::vector<kiln_core::ToolResultContent>& parts);
// The code of the model proxy's refusals carried in the error's body, else 199.
std::int32_t proxy_result_code(const kiln_agent::StreamingError& error);
// A failed model request that may be sent again as it was.
bool is_transient_completion_error(const kiln_agent::StreamingError& error);
bool is_idle_timeout(const kiln_agent::StreamingError& error);
// The HTTP status of a completion error, direct or inside a prompt error.
std::optional<std::uint16_t> completion_status(const kiln_agent::StreamingError& error);

class AiStreamRunner : public BaseApp {
public:
    static constexpr std::chrono::milliseconds kIdleLimit{120000};
    static constexpr std::uint64_t kRetries = 2;

    struct Timing {
        std::chrono::milliseconds idle = kIdleLimit;
        std::chrono::milliseconds first_backoff{2000};
        std::chrono::milliseconds later_backoff{5000};
    };

    AiStreamRunner(std::shared_ptr<const AgentService> agents, std::shared_ptr<const ChatSessionCacheManager> sessions,
                   std::shared_ptr<const ToolCallDonePush> done, std::shared_ptr<const MemoryCompactor> compactor,
                   std::shared_ptr<const ToolActivationStore> activation, std::shared_ptr<const ChatFileStore> files,
                   std::shared_ptr<const GeneratedImagePush> images);
    std::string_view name() const override { return "AiStreamRunner"; }
    void set_timing(Timing t) { timing_ = t; }
    const Timing& timing() const { return timing_; }

    // One run to its end; throws StreamErrorEmitted when the failure was shown,
    // or the run's other error.
    template <class T>
    boost::asio::awaitable<T> run_stream(std::shared_ptr<AiRunContext> ctx, AgentRole role) const {
        co_return StreamOutput<T>::from_stream_text(co_await consume_stream(std::move(ctx), role));
    }
    // The run's text: the repaired history, then the completion loop.
    boost::asio::awaitable<std::string> consume_stream(std::shared_ptr<AiRunContext> ctx, AgentRole role) const;
    boost::asio::awaitable<std::string> run_completion(std::shared_ptr<AiRunContext> ctx,
                                                       std::vector<kiln_core::Message> history,
                                                       kiln_core::Message prompt, std::uint64_t retries_left,
                                                       AgentRole role) const;

    // Outcome handlers.
    bool handle_error(const AiRunContext& ctx, const kiln_agent::StreamingError& error, AgentRole role) const;
    bool handle_cancelled(const AiRunContext& ctx, const kiln_agent::StreamingError& error,
                          std::unordered_set<std::string>& active) const;
    void handle_continue(const AiRunContext& ctx, const kiln_agent::PromptResponse& response,
                         const std::unordered_set<std::string>& active) const;
    void mark_auto_continue(const AiRunContext& ctx) const;
    bool is_images_rejected(const AiRunContext& ctx, const kiln_agent::StreamingError& error, bool output) const;
    void emit_agent_error(const AiRunContext& ctx, std::optional<std::int32_t> code, std::string message) const;
    void keep_run_messages(const AiRunContext& ctx, std::vector<kiln_core::Message> base,
                           const std::vector<kiln_core::Message>& run_messages) const;
    std::size_t drop_memory_images(AiRunContext& ctx) const;
    void note_generated_images(const AiRunContext& ctx, const std::vector<GeneratedImage>& images) const;
    boost::asio::awaitable<std::optional<GeneratedImage>> handle_stream_image(const AiRunContext& ctx,
                                                                              const nlohmann::json& part) const;

    // Segments.
    void append_text_delta(const AiRunContext& ctx, std::optional<OpenSegment>& text,
                           std::optional<OpenSegment>& reasoning, const std::string& delta) const;
    void append_reasoning_delta(const AiRunContext& ctx, std::optional<OpenSegment>& text,
                                std::optional<OpenSegment>& reasoning, const std::string& delta) const;
    void finish_open_segments(const AiRunContext& ctx, std::optional<OpenSegment>& text,
                              std::optional<OpenSegment>& reasoning) const;

    // Tool-call cards.
    void handle_stream_tool_call(const std::string& call_id, const kiln_core::ToolCall& call, const AiRunContext& ctx,
                                 std::optional<OpenSegment>& text, std::optional<OpenSegment>& reasoning) const;
    void handle_stream_tool_result(const std::string& call_id, const AiRunContext& ctx,
                                   const kiln_core::ToolResult& result, std::optional<OpenSegment>& text,
                                   std::optional<OpenSegment>& reasoning) const;
    void finish_active_tool_calls(const AiRunContext& ctx, std::unordered_set<std::string>& active) const;

    // Status and usage.
    void emit_status(const std::string& req_id, RespAgentStatus status) const;
    void emit_thinking_status(const AiRunContext& ctx) const;
    void emit_retry_status(const AiRunContext& ctx, std::uint64_t attempt, std::uint64_t max) const;
    void record_usage(const AiRunContext& ctx, std::uint64_t input, std::uint64_t output, std::uint64_t calls) const;
    void record_context_tokens(const AiRunContext& ctx, std::uint64_t count) const;
    std::set<std::string> collect_dedup_tools(const std::string& req_id) const;
    std::set<std::string> collect_supersede_tools(const std::string& req_id) const;

private:
    void finish_segment(const AiRunContext& ctx, std::optional<OpenSegment>& slot, bool reasoning) const;
    void relay_delta(const AiRunContext& ctx, const OpenSegment& seg, const std::string& delta, bool reasoning) const;
    boost::asio::awaitable<std::string> completion_loop(std::shared_ptr<AiRunContext> ctx,
                                                        std::vector<kiln_core::Message> history,
                                                        kiln_core::Message prompt, std::uint64_t retries_left,
                                                        AgentRole role) const;
    boost::asio::awaitable<std::string> retry_completion(std::shared_ptr<AiRunContext> ctx,
                                                         kiln_agent::StreamingError error, std::uint64_t retries_left,
                                                         AgentRole role) const;

    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<const MemoryCompactor> compactor_;
    std::shared_ptr<const ToolActivationStore> activation_;
    std::shared_ptr<const ChatFileStore> files_;
    std::shared_ptr<const GeneratedImagePush> images_;
    Timing timing_;
};

}  // namespace velmora
