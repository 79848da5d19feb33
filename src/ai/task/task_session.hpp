// Requests that are no user's chat round but must look like one: a nested
// request under a running request (a sub-agent) gets its own id, session
// entry, tools and events in the parent's chat, and a clean end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ai/dto/ai_run_context.hpp"
#include "base/base_app.hpp"
#include "core/api/chat_records.hpp"

namespace velmora {

class AgentMain;
class AgentService;
class AiStreamRunner;
class ChatSessionCacheManager;
class ToolManager;
struct SubagentRunAddon;

// The handle of one open request; its owner closes it.
struct AiTaskRun {
    std::string req_id;
    std::shared_ptr<SharedHistory> history;
    std::shared_ptr<const ReqChatContext> request;  // the parent's, for a nested request
    CancellationToken cancel;
};

class AiTaskSession : public BaseApp {
public:
    static constexpr std::size_t kMainTurns = 100;
    static constexpr std::size_t kMainConcurrency = 4;

    AiTaskSession(std::shared_ptr<const ToolManager> tools, std::shared_ptr<const AgentService> agents,
                  std::shared_ptr<const AiStreamRunner> runner, std::shared_ptr<ChatSessionCacheManager> sessions)
        : tools_(std::move(tools)), agents_(std::move(agents)), runner_(std::move(runner)), sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "AiTaskSession"; }

    // A request under the running `parent_req_id`, with its chat, models,
    // token limit and current confirm mode; throws "unknown req_id: {}".
    AiTaskRun open_nested(const std::string& parent_req_id, CancellationToken cancel) const;
    // One run of the main agent on the request with the add-on's hooks; the
    // final text, or the run's error. May be called again for a follow-up.
    boost::asio::awaitable<std::string> run_with_addon(const AiTaskRun& run, std::shared_ptr<const AgentMain> agent,
                                                       std::string prompt, std::vector<kiln_core::Message> addon_messages,
                                                       std::shared_ptr<SubagentRunAddon> addon) const;
    // The closing event (cancelled or done), the tools' stop and the entry's removal.
    void close_nested(const AiTaskRun& run) const;

private:
    std::shared_ptr<const ToolManager> tools_;
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const AiStreamRunner> runner_;
    std::shared_ptr<ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
