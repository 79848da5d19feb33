// Running an agent to its end: the drive loop shared by the whole and the
// streamed prompt request, the two turn sources, and the execution of the
// tool calls of a turn with bounded concurrency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiln/agent/prepare.hpp"
#include "kiln/agent/streamed.hpp"
#include "kiln/core/telemetry/span.hpp"

namespace velmora::kiln_agent {

struct MultiTurnStreamItem {
    enum class Kind : std::uint8_t { Assistant, ToolCall, ToolResult, CompletionCall, TurnRetried, Final };
    Kind kind = Kind::Assistant;
    std::optional<StreamedAssistantContent> assistant;
    std::optional<ToolCall> tool_call;
    std::optional<kiln_core::ToolResult> tool_result;
    std::string internal_call_id;
    std::optional<CompletionCall> completion_call;
    std::uint64_t turn = 0;
    std::shared_ptr<const PromptResponse> final_response;
};
using StreamResult = std::variant<MultiTurnStreamItem, StreamingError>;

// Where the drive hands its items, in order.
class DriveSink {
public:
    virtual ~DriveSink() = default;
    virtual asio::awaitable<void> emit(StreamResult item) = 0;
    // Intermediate items (tool-call and tool-result items of a batch) are wanted.
    virtual bool wants_items() const = 0;
};

struct TurnInputs {
    PreparedCompletionRequest& prepared;
    AgentRun& run;
    AgentRunner& runner;
    HookContext& hooks;
    Message prompt;
    const kiln_core::telemetry::Span& chat_span;
    const kiln_core::telemetry::Span& agent_span;
    bool agent_span_opened = false;
};

class TurnSource {
public:
    virtual ~TurnSource() = default;
    // The span of one model turn, a child of the agent span.
    virtual kiln_core::telemetry::Span open_chat_span(const AgentRunner& runner,
                                                      const kiln_core::telemetry::Span& agent_span) = 0;
    // Links `span` into the run's chain of spans (unary runs only).
    virtual void chain_span(const kiln_core::telemetry::Span&) {}
    // Run-wide values on the agent span, only when the drive opened it.
    void record_run_level_telemetry(const kiln_core::telemetry::Span& agent_span, const PromptResponse& response,
                                    bool opened, bool record_content) const;
    // Yields the turn's items into `sink`; an error is returned, not yielded.
    virtual asio::awaitable<std::optional<StreamingError>> run_model_turn(TurnInputs in, DriveSink& sink) = 0;
    virtual MultiTurnStreamItem final_item(const PromptResponse& response) = 0;
};

class UnaryTurnSource final : public TurnSource {
public:
    kiln_core::telemetry::Span open_chat_span(const AgentRunner& runner,
                                              const kiln_core::telemetry::Span& agent_span) override;
    // Each chat and tool span of the run follows from the one before it.
    void chain_span(const kiln_core::telemetry::Span& span) override;
    asio::awaitable<std::optional<StreamingError>> run_model_turn(TurnInputs in, DriveSink& sink) override;
    MultiTurnStreamItem final_item(const PromptResponse& response) override;

private:
    std::uint64_t last_span_ = 0;
};

class StreamingTurnSource final : public TurnSource {
public:
    StreamingTurnSource(const HookStack& hooks, std::string agent_name, bool capture_content);
    kiln_core::telemetry::Span open_chat_span(const AgentRunner& runner,
                                              const kiln_core::telemetry::Span& agent_span) override;
    asio::awaitable<std::optional<StreamingError>> run_model_turn(TurnInputs in, DriveSink& sink) override;
    MultiTurnStreamItem final_item(const PromptResponse& response) override;

    const std::vector<AssistantContent>& last_content() const noexcept { return last_content_; }

private:
    std::vector<AssistantContent> last_content_;
    std::string agent_name_;
    std::optional<std::string> last_message_id_;
    bool capture_ = false;
    bool observe_text_ = false;
    bool observe_reasoning_ = false;
    bool observe_tool_call_delta_ = false;
    bool has_hooks_ = false;
};

PromptResponse final_response_from_content(std::vector<AssistantContent> content, Usage usage,
                                           std::vector<CompletionCall> calls, std::vector<Message> messages);

// ---- tool calls

struct ToolCallRecord {
    kiln_core::ToolResult part;
    std::optional<ToolCall> execution;  // none for a call a hook rejected
};

asio::awaitable<Outcome<ToolCallRecord>> run_single_tool(const ToolCall& call, const std::string& internal_call_id,
                                                         const std::vector<Message>& history,
                                                         const ToolRegistrySnapshot& registry, AgentRunner& runner,
                                                         HookContext& hooks, const kiln_core::telemetry::Span& span);

// Runs one CallTools step and hands the results to the run in call order.
asio::awaitable<std::optional<StreamingError>> drive_tool_calls(std::vector<PendingToolCall> calls, AgentRun& run,
                                                                AgentRunner& runner,
                                                                const ToolRegistrySnapshot& registry,
                                                                HookContext& hooks, DriveSink& sink,
                                                                const kiln_core::telemetry::Span& parent = {},
                                                                TurnSource* chain = nullptr);

kiln_core::telemetry::Span new_execute_tool_span(const kiln_core::telemetry::Span& parent = kiln_core::telemetry::Span::current());
void record_tool_result(const kiln_core::telemetry::Span& span, const ToolOutcome& outcome);

// ---- the loop and the requests

struct DriveMemory {
    std::shared_ptr<ConversationMemory> store;
    std::string conversation_id;
};

// Runs `run` to its end: the last item is the final item or one error.
asio::awaitable<void> drive_agent(AgentRun& run, AgentRunner& runner, TurnSource& source, std::uint8_t kind,
                                  std::optional<DriveMemory> memory, DriveSink& sink);

class PromptRequest {
public:
    explicit PromptRequest(AgentRunner runner) : runner_(std::move(runner)) {}
    // The whole response (the "extended" answer); throws PromptError.
    asio::awaitable<PromptResponse> extended() &&;
    // The final answer text; throws PromptError.
    asio::awaitable<std::string> send() &&;

private:
    AgentRunner runner_;
};

// A streamed run: items as the run goes on, ending with the final item or one error.
class RunStream {
public:
    virtual ~RunStream() = default;
    // None after the last item.
    virtual asio::awaitable<std::optional<StreamResult>> next() = 0;

    // As `next`, but a `wake` meanwhile (or since the last step) ends it early
    // with `woken` set: a reader that also waits for a cancel or a deadline
    // needs no second task, and no race, per item.
    struct Step {
        std::optional<StreamResult> item;
        bool woken = false;
    };
    virtual asio::awaitable<Step> step() {
        auto item = co_await next();
        co_return Step{std::move(item), false};
    }
    // From any thread. A wake may end a step that has nothing new to say.
    virtual void wake() {}
};

class StreamingPromptRequest {
public:
    explicit StreamingPromptRequest(AgentRunner runner) : runner_(std::move(runner)) {}
    template <class H>
    StreamingPromptRequest& add_hook(H hook) {
        runner_.add_hook(std::move(hook));
        return *this;
    }
    StreamingPromptRequest& tool_context(ToolContext c) {
        runner_.tool_context(std::move(c));
        return *this;
    }
    StreamingPromptRequest& tool_concurrency(std::uint64_t n) {
        runner_.tool_concurrency(n);
        return *this;
    }
    AgentRunner& runner() noexcept { return runner_; }
    // Loads memory when the runner asks for it; model calls happen as the stream is read.
    asio::awaitable<std::unique_ptr<RunStream>> send() &&;

private:
    AgentRunner runner_;
};

}  // namespace velmora::kiln_agent
