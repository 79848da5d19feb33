/*
 * Turns a started sub-agent into one SubagentOpen event that ties its own request id to the
 * calling request, run and tool call, and hands it to the agent service.
 */
#include "ai/task/subagent_push.hpp"

#include <fmt/format.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

void SubagentToolPush::push_open(const AiRunContext& run, const std::string& call_id, const std::string& sub_req_id,
                                 std::optional<std::string> title) const {
    // The chat is looked up before anything is built, so an unknown request throws without sending
    // an event.
    auto chat_id = sessions_->chat_id(run.req_id);
    if (!chat_id) throw Error(fmt::format("unknown req_id: {}", run.req_id));
    RespAgentSubagentOpen open;
    open.head.req_id = run.req_id;
    open.run_id = run.run_id;
    open.call_id = call_id;
    open.sub_req_id = sub_req_id;
    open.title = std::move(title);
    // The last argument looks up the tool item by the calling request and call id, not by the
    // sub-agent's request id.
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::SubagentOpen, std::move(open)),
                                 std::move(*chat_id), std::nullopt, sessions_->get_tool_item_id(run.req_id, call_id));
}

VELMORA_COMPONENT(SubagentToolPush, 200, [](AppRegistry& app) {
    return std::make_shared<SubagentToolPush>(app.require<AgentService>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
