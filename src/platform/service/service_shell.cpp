#include "platform/service/service_shell.hpp"

#include "base/system/app_registry.hpp"
#include "core/json/format.hpp"

namespace velmora {

ShellService::ShellService(std::shared_ptr<WsManager> ws, std::shared_ptr<ShellDiscover> discover)
    : ws_(std::move(ws)), discover_(std::move(discover)) {}

std::vector<ShellDescr> ShellService::discover() const { return discover_->discover_cached(); }

std::optional<ShellDescr> ShellService::find_by_shell_id(const std::string& shell_id) const {
    return discover_->find_by_shell_id(shell_id);
}

std::string ShellService::payload_json(const RespEventShell& ev) {
    std::string out;
    if (auto* o = std::get_if<RespEventShell::Output>(&ev.kind)) {
        append_bytes_json(out, o->bytes);
    } else if (auto* t = std::get_if<RespEventShell::Text>(&ev.kind)) {
        json::format::append_quoted(out, t->text);
    } else if (auto* e = std::get_if<RespEventShell::Exit>(&ev.kind)) {
        out = e->code ? std::to_string(*e->code) : "null";
    } else {
        out = "null";
    }
    return out;
}

boost::asio::awaitable<void> ShellService::handler_shell_event(WsSocketPtr socket, std::string session_id,
                                                               const RespEventShell& ev) {
    if (auto* o = std::get_if<RespEventShell::Output>(&ev.kind)) {
        co_await ws_->send_bytes_wait(std::move(socket), ev.code(), session_id, o->bytes);
        co_return;
    }
    auto payload = payload_json(ev);
    co_await ws_->send_msg_wait(std::move(socket), ev.code(), session_id, payload);
}

VELMORA_INSTALLER(ShellService, [](AppRegistry& app) {
    return std::make_shared<ShellService>(app.require<WsManager>(), native_shell_platform());
});

}  // namespace velmora
