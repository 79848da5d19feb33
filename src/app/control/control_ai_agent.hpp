// Controller of "/ai_agent": the images of the assistant's chats, read back
// as base64 or saved elsewhere, and the chats' background work (resident
// local processes and loop monitors) listed and stopped.
#pragma once

#include <memory>
#include <vector>

#include "app/control/control_component.hpp"
#include "core/api/ai_records.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

class LocalShellRegistry;
class ShellDaemonPush;
class WakeBus;

class AiAgentController : public Controller {
public:
    AiAgentController() = default;
    AiAgentController(std::shared_ptr<WakeBus> wake, std::shared_ptr<const ShellDaemonPush> daemon,
                      std::shared_ptr<const LocalShellRegistry> registry)
        : wake_(std::move(wake)), daemon_(std::move(daemon)), registry_(std::move(registry)) {}
    std::string_view name() const override { return "AiAgentController"; }

    // 40087 for a path that is no image file under the chat folder.
    boost::asio::awaitable<ResultModel<RespAgentImageData>> image_read(ReqAgentImageRead req) const;
    // 40087 as above; 40088 for a blank target or a failed copy.
    boost::asio::awaitable<ResultModel<>> image_save(ReqAgentImageSave req) const;

    // The chat's running resident processes, then its loop monitors, by start time.
    ResultModel<std::vector<RespAgentShellDaemonRow>> shell_daemon_list(const std::string& chat_id) const;
    // Stops the source and kills the process of that id, whatever is found; the
    // process's own watcher removes it once it has ended.
    ResultModel<> shell_daemon_stop(const ReqShellDaemonStop& req) const;

private:
    std::shared_ptr<WakeBus> wake_;
    std::shared_ptr<const ShellDaemonPush> daemon_;
    std::shared_ptr<const LocalShellRegistry> registry_;
};

}  // namespace velmora
