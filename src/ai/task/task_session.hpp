// Requests that are no user's chat round but must look like one: a nested
// request under a running request (a sub-agent) gets its own id, session
// entry, tools and events in the parent's chat, and a clean end; a
// standalone request of a background flow opens on a chat of its own and
// writes its run back into that chat's memory when it closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ai/agent/agent_base.hpp"
#include "ai/agent/agent_build.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "base/base_app.hpp"
#include "core/api/chat_records.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

class AgentService;
class AiStreamRunner;
class AiProvideService;
class AiChatMemoryService;
class ChatSessionCacheManager;
class ToolManager;
struct SubagentRunAddon;

// The handle of one open request; its owner closes it.
struct AiTaskRun {
    std::string req_id;
    std::shared_ptr<SharedHistory> history;
    std::shared_ptr<const ReqChatContext> request;  // the parent's, for a nested request
    CancellationToken cancel;

    // The head of the run's events (the event service stamps a parent).
    RespAgentBase base() const { return RespAgentBase{req_id, std::nullopt}; }
};

// How a run of one agent kind is set up.
struct AgentRunOptions {
    AiRunFlags flags;
    std::size_t max_turns = 0;
    std::size_t concurrency = 1;
    AgentRole role = AgentRole::Main;
};
AgentRunOptions run_options(const AgentMain&);
AgentRunOptions run_options(const AgentAlert&);
AgentRunOptions run_options(const AgentDiscover&);

class AiTaskSession : public BaseApp {
public:
    AiTaskSession(std::shared_ptr<const ToolManager> tools, std::shared_ptr<const AgentService> agents,
                  std::shared_ptr<const AiStreamRunner> runner, std::shared_ptr<const AiProvideService> provides,
                  std::shared_ptr<const AiChatMemoryService> memory, std::shared_ptr<ChatSessionCacheManager> sessions)
        : tools_(std::move(tools)),
          agents_(std::move(agents)),
          runner_(std::move(runner)),
          provides_(std::move(provides)),
          memory_(std::move(memory)),
          sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "AiTaskSession"; }

    // A standalone request on the request's chat: its memory, provider row
    // (missing: business error 40064) and token limit, the session entry,
    // the tools started, then the open and user events.
    boost::asio::awaitable<AiTaskRun> open(std::shared_ptr<const ReqChatContext> request,
                                           CancellationToken cancel) const;

    // A request under the running `parent_req_id`, with its chat, models,
    // token limit and current confirm mode; throws "unknown req_id: {}".
    AiTaskRun open_nested(const std::string& parent_req_id, CancellationToken cancel) const;
    // One run of the agent on the request with the options of its kind and
    // the add-on's hooks, the addon messages present only for the run; the
    // final text, or the run's error. May be called again for a follow-up.
    template <class Kind>
    boost::asio::awaitable<std::string> run_with_addon(const AiTaskRun& run, std::shared_ptr<const Kind> agent,
                                                       std::string prompt, std::vector<kiln_core::Message> addon_messages,
                                                       std::shared_ptr<SubagentRunAddon> addon = nullptr) const {
        const AgentRunOptions options = run_options(*agent);
        return run_agent(run, std::shared_ptr<const AgentBase>(std::move(agent)), options, std::move(prompt),
                         std::move(addon_messages), std::move(addon));
    }
    template <class Kind>
    boost::asio::awaitable<std::string> run(const AiTaskRun& run, std::shared_ptr<const Kind> agent,
                                            std::string prompt, std::vector<kiln_core::Message> addon_messages) const {
        return run_with_addon(run, std::move(agent), std::move(prompt), std::move(addon_messages));
    }
    // An event of the run in its chat.
    void emit(const AiTaskRun& run, RespEventAgent event, std::optional<std::string> item_id = {}) const;
    // Ends a standalone request: the error (logged and shown) if any, the
    // done event, the tools' stop, the memory write-back, the entry's removal.
    boost::asio::awaitable<void> close(const AiTaskRun& run, std::optional<std::string> error) const;
    // The closing event (cancelled or done), the tools' stop and the entry's removal.
    void close_nested(const AiTaskRun& run) const;

private:
    boost::asio::awaitable<std::string> run_agent(const AiTaskRun& run, std::shared_ptr<const AgentBase> agent,
                                                  AgentRunOptions options, std::string prompt,
                                                  std::vector<kiln_core::Message> addon_messages,
                                                  std::shared_ptr<SubagentRunAddon> addon) const;

    std::shared_ptr<const ToolManager> tools_;
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const AiStreamRunner> runner_;
    std::shared_ptr<const AiProvideService> provides_;
    std::shared_ptr<const AiChatMemoryService> memory_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
