#include "remote/sftp/service_sftp.hpp"

#include <spdlog/spdlog.h>

#include "base/dao/sharded_map.hpp"
#include "base/system/app_registry.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/model/ws/as_payload.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/sftp/service_sftp_identity.hpp"

namespace asio = boost::asio;

namespace velmora {

struct SftpService::IdentityCache {
    dao::ShardedMap<SshIdentityMaps> maps;
};

namespace {

// Stores only maps that hold names, so that a device that gave none is
// tried again at its next open.
asio::awaitable<void> handle_identity(std::shared_ptr<SftpIdentityService> identity,
                                      std::shared_ptr<SftpService::IdentityCache> cache, std::string device_id) {
    auto maps = co_await identity->load_identity_maps(device_id);
    if (maps.uid_to_name.empty() && maps.gid_to_name.empty()) {
        spdlog::warn("[sftp] 权限身份映射为空 device_id: {}", device_id);
        co_return;
    }
    spdlog::info("[sftp] 权限身份映射加载完成 device_id: {}, uid: {}, gid: {}", device_id, maps.uid_to_name.size(),
                 maps.gid_to_name.size());
    cache->maps.put(device_id, std::move(maps));
}

}  // namespace

SftpService::SftpService(std::shared_ptr<WsManager> ws, std::shared_ptr<SftpIdentityService> identity)
    : ws_(std::move(ws)), identity_(std::move(identity)), identity_maps_(std::make_shared<IdentityCache>()) {}

void SftpService::send_event(const WsSocket& socket, const std::string& session_id, const RespEventSftp& ev) const {
    try {
        ws_->send_text(socket, ev.code(), session_id, ev.payload_text());
    } catch (const std::exception& e) {
        spdlog::warn("[sftp] event send failed type={} error={}", ev.code(), loggable(e));
    }
}

void SftpService::send_event(const WsSocket& socket, const ReqSocketContext& request, const RespEventSftp& ev) const {
    if (std::holds_alternative<RespEventSftp::Opened>(ev.kind)) start_identity_load(request);
    send_event(socket, request.session_id, ev);
}

void SftpService::start_identity_load(const ReqSocketContext& request) const {
    if (!identity_) return;
    std::string device_id;
    try {
        device_id = as_payload<SftpOpen>(request).device_id;
    } catch (const std::exception&) {
        return;  // not an open request: the event goes out all the same
    }
    if (identity_maps_->maps.get(device_id)) return;
    TaskGroup::global().spawn(handle_identity(identity_, identity_maps_, std::move(device_id)));
}

std::optional<SshIdentityMaps> SftpService::get_identity_maps(const std::string& device_id) const {
    return identity_maps_->maps.get(device_id);
}

asio::awaitable<void> SftpService::handler_sftp_event(WsSocketPtr socket, WsMessage request, RespEventSftp ev) const {
    send_event(*socket, *request, ev);
    co_return;
}

VELMORA_INSTALLER(SftpService, [](AppRegistry& app) {
    return std::make_shared<SftpService>(app.require<WsManager>(), app.require<SftpIdentityService>());
});

}  // namespace velmora
