// Closes a tool call's card in the chat's user interface: once per call it
// marks the call done in the request's session, works out the call's final
// status and pushes the tool-call-done agent event. Beside it, the push of a
// shell supervisor's decision on a long-running command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base_app.hpp"

namespace velmora {

class AiRunContext;
class AgentService;
class ChatSessionCacheManager;
struct ShellSuperviseDecision;

// Where the background work a call started reports its state: the status of
// the call's work, or none when the source holds nothing for it.
struct CallStatusSource {
    std::function<std::optional<std::int16_t>(const std::string& chat_id, const std::string& call_id)> status;
    // Forgets a finished foreground record of the call; may be empty.
    std::function<void(const std::string& call_id)> forget_finished;
};

class ToolCallDonePush : public BaseApp {
public:
    static constexpr std::int16_t kRunning = 0, kBackground = 1, kFinished = 2, kKilled = 3, kFailed = 4,
                                  kCancelled = 5;

    ToolCallDonePush(std::shared_ptr<const AgentService> agents, std::shared_ptr<const ChatSessionCacheManager> sessions);
    std::string_view name() const override { return "ToolCallDonePush"; }

    // Never fails: an unknown request is logged and nothing is pushed.
    virtual void push_tool_call_done_event(const AiRunContext& run, const std::string& call_id,
                                           std::string result) const;
    // The card of a call its cancelled round ended: "exit_code=cancelled",
    // status 5, whatever its work reports yet.
    void push_cancelled(const AiRunContext& run, const std::string& call_id) const;
    // Owners of background work (tasks, local processes) add their source when they install; asked in order.
    void add_status_source(CallStatusSource source);
    // The status an output text shows when no source answers.
    static std::int16_t status_of_text(std::string_view result);

protected:
    ToolCallDonePush() = default;

private:
    void push(const AiRunContext& run, const std::string& call_id, std::string result,
              std::optional<std::int16_t> status) const;

    struct State;
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<State> state_;
};

class ToolSupervisePush : public BaseApp {
public:
    ToolSupervisePush(std::shared_ptr<const AgentService> agents, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : agents_(std::move(agents)), sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "ToolSupervisePush"; }

    void push_tool_supervise_event(const AiRunContext& run, const std::string& call_id, const std::string& tool_id,
                                   std::uint64_t round, const ShellSuperviseDecision& decision) const;

private:
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
