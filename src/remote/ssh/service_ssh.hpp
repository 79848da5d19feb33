// Turns the events of interactive SSH terminals into socket messages, stores a
// recognised operating system on the device, and keeps each device's remote
// command history once a terminal of it has opened.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/web/ws/handle/handle_base.hpp"
#include "remote/ssh/client_ssh.hpp"

namespace velmora {

class WsManager;
class DeviceService;
class SshHistoryService;

class SshService {
public:
    SshService(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
               std::shared_ptr<SshHistoryService> history);
    ~SshService();

    // Sends exactly one message per event (types 20, 21, 23, 24, 25); never fails.
    boost::asio::awaitable<void> handler_ssh_event(WsSocketPtr socket, WsMessage open_msg, RespEventSsh ev);
    std::optional<std::vector<std::string>> get_history(const std::string& device_id) const;
    static std::optional<std::string> resolve_device_id(const ReqSocketContext& open_msg);

private:
    boost::asio::awaitable<void> handle_history(std::string device_id);
    boost::asio::awaitable<void> update_device_os_type(std::string device_id, std::int16_t code);

    struct History;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<SshHistoryService> history_service_;
    std::shared_ptr<History> history_;
};

}  // namespace velmora
