// Hooks the assistant pushes onto an agent run: cancellation by token, the
// invalid-call skip, repeated-query refusal, call-id injection and the task
// progress of a sub-agent run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "kiln/agent/hook.hpp"

namespace velmora {

// For hooks that watch both the calls and their results.
inline bool call_or_result(kiln_agent::HookEventKind k) {
    return k == kiln_agent::HookEventKind::ToolCall || k == kiln_agent::HookEventKind::ToolResult;
}

// A list of names as log lines show it: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

// The one cancellation token of runs, their hooks and their contexts.
using CancellationToken = CancelToken;

// Once the token has fired, every event is answered Cancel "user cancel".
class CancelHook final : public kiln_agent::AgentHook {
public:
    static constexpr std::string_view kReason = "user cancel";
    explicit CancelHook(CancellationToken token) : token_(std::move(token)) {}
    bool cancelled() const { return token_.is_cancelled(); }

    kiln_agent::ModelSelectionAction on_model_select(const kiln_agent::ModelSelectContext&) override;
    boost::asio::awaitable<kiln_agent::InvalidToolCallAction> on_invalid_tool_call(
        kiln_agent::HookContext&, const kiln_agent::InvalidToolCallContext&) override;
    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    boost::asio::awaitable<kiln_agent::CompletionCallAction> on_completion_call(
        kiln_agent::HookContext&, const kiln_agent::CompletionCallView&) override;
    boost::asio::awaitable<kiln_agent::ObservationAction> on_completion_response(
        kiln_agent::HookContext&, const kiln_agent::CompletionResponseView&) override;
    boost::asio::awaitable<kiln_agent::ModelTurnAction> on_model_turn_finished(kiln_agent::HookContext&,
                                                                               kiln_agent::ModelTurnView) override;
    boost::asio::awaitable<kiln_agent::ToolResultAction> on_tool_result(kiln_agent::HookContext&,
                                                                        const kiln_agent::ToolResultView&) override;
    boost::asio::awaitable<kiln_agent::ObservationAction> on_text_delta(kiln_agent::HookContext&,
                                                                        const kiln_agent::TextDeltaView&) override;
    boost::asio::awaitable<kiln_agent::ObservationAction> on_reasoning_delta(
        kiln_agent::HookContext&, const kiln_agent::ReasoningDeltaView&) override;
    boost::asio::awaitable<kiln_agent::ObservationAction> on_tool_call_delta(
        kiln_agent::HookContext&, const kiln_agent::ToolCallDeltaView&) override;
    boost::asio::awaitable<kiln_agent::ObservationAction> on_stream_response_finish(
        kiln_agent::HookContext&, const kiln_agent::StreamFinishView&) override;
    bool observes(kiln_agent::HookEventKind) const override { return true; }

private:
    kiln_agent::ObservationAction observation() const;
    CancellationToken token_;
};

// Once its token has fired, no further model call is made ("tool finish").
class FinishHook final : public kiln_agent::AgentHook {
public:
    static constexpr std::string_view kReason = "tool finish";
    explicit FinishHook(CancellationToken token) : token_(std::move(token)) {}
    boost::asio::awaitable<kiln_agent::CompletionCallAction> on_completion_call(
        kiln_agent::HookContext&, const kiln_agent::CompletionCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::CompletionCall; }

private:
    CancellationToken token_;
};

// An unknown or disallowed call is skipped with a note naming the tools the
// model may call this turn.
class InvalidToolCallSkipHook final : public kiln_agent::AgentHook {
public:
    boost::asio::awaitable<kiln_agent::InvalidToolCallAction> on_invalid_tool_call(
        kiln_agent::HookContext&, const kiln_agent::InvalidToolCallContext&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::InvalidToolCall; }
};

class ChatSessionCacheManager;

// A repeated call, by name and arguments, of one of the given tools is
// refused for the whole run.
class QueryDedupHook final : public kiln_agent::AgentHook {
public:
    explicit QueryDedupHook(std::set<std::string> dedup_tools = {}) : dedup_tools_(std::move(dedup_tools)) {}
    // "name:arguments", the arguments compact with members sorted and the
    // internal call id left out; the text unchanged when it is no JSON.
    static std::string build_key(std::string_view tool, std::string_view arguments);
    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::ToolCall; }

private:
    struct Seen {
        std::mutex mu;
        std::set<std::string> keys;
    };
    std::set<std::string> dedup_tools_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Registers each call's card and tool in the session and gives object
// arguments the call's internal id under "__internal_call_id".
class ToolCallIdInjectHook final : public kiln_agent::AgentHook {
public:
    static constexpr std::string_view kKey = "__internal_call_id";
    ToolCallIdInjectHook(std::string req_id, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : req_id_(std::move(req_id)), sessions_(std::move(sessions)) {}
    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::ToolCall; }

private:
    std::string req_id_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

// One background task (ai/task/task_registry.hpp).
class TaskEntry;

// One line per call ("→ name summary") and per result ("← last line").
class TaskProgressHook final : public kiln_agent::AgentHook {
public:
    static constexpr std::size_t kSummaryChars = 80;
    static constexpr std::size_t kResultChars = 160;
    explicit TaskProgressHook(std::shared_ptr<TaskEntry> entry) : entry_(std::move(entry)) {}
    // The telling arguments as "key=value" and "key×count" parts; else the text, cut.
    static std::string summarize_args(std::string_view arguments);

    boost::asio::awaitable<kiln_agent::ToolCallAction> on_tool_call(kiln_agent::HookContext&,
                                                                    const kiln_agent::ToolCallView&) override;
    boost::asio::awaitable<kiln_agent::ToolResultAction> on_tool_result(kiln_agent::HookContext&,
                                                                        const kiln_agent::ToolResultView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return call_or_result(k); }

private:
    std::shared_ptr<TaskEntry> entry_;
};

}  // namespace velmora
