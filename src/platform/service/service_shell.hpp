// The catalogue of local shells, and the road of local-shell events to the
// interface.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model/ws/resp_event.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

class ShellService {
public:
    ShellService(std::shared_ptr<WsManager> ws, std::shared_ptr<ShellDiscover> discover);

    std::vector<ShellDescr> discover() const;
    std::optional<ShellDescr> find_by_shell_id(const std::string& shell_id) const;
    // One message to that socket: type = the event's number; output bytes as
    // an array of numbers, the exit code or null, a text as a string. Waits
    // while the socket's queue is full, so no output is lost.
    boost::asio::awaitable<void> handler_shell_event(WsSocketPtr socket, std::string session_id,
                                                     const RespEventShell& ev);

    static std::string payload_json(const RespEventShell& ev);

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ShellDiscover> discover_;
};

}  // namespace velmora
