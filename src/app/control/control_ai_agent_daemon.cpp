// The chats' background work as the chat view shows and stops it.
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "app/control/control_ai_agent.hpp"

namespace velmora {

ResultModel<std::vector<RespAgentShellDaemonRow>> AiAgentController::shell_daemon_list(const std::string& chat_id) const {
    return ResultModel<std::vector<RespAgentShellDaemonRow>>::ok(daemon_->rows(chat_id));
}

ResultModel<> AiAgentController::shell_daemon_stop(const ReqShellDaemonStop& req) const {
    // The source first, so that a stopped process never wakes the chat again.
    wake_->stop(req.chat_id, req.process_id);
    if (auto entry = registry_->get(req.chat_id, req.process_id)) entry->process.kill();
    daemon_->push_daemon_list(req.chat_id);
    return ResultModel<>::ok();
}

}  // namespace velmora
