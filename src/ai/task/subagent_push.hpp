// Announces a sub-agent to the chat so its events attach to the task call's card.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/base_app.hpp"

namespace velmora {

class AgentService;
class AiRunContext;
class ChatSessionCacheManager;

class SubagentToolPush : public BaseApp {
public:
    SubagentToolPush(std::shared_ptr<const AgentService> agents, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : agents_(std::move(agents)), sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "SubagentToolPush"; }

    // Throws "unknown req_id: {}" when the calling request has no session.
    void push_open(const AiRunContext& run, const std::string& call_id, const std::string& sub_req_id,
                   std::optional<std::string> title) const;

private:
    std::shared_ptr<const AgentService> agents_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
