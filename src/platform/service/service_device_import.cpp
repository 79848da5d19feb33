/*
 * Turns host entries from other SSH tools into stored devices. Preview reads the chosen source and
 * flags items whose host and port are already taken; apply checks the same keys again, saves the
 * rest one by one, and then links jump hosts. Both take their keys from existing_endpoints, so
 * they agree on what counts as present. Linking comes last because a jump host may itself be among
 * the devices just saved.
 */
#include "platform/service/service_device_import.hpp"

#include <spdlog/spdlog.h>

#include "base/system/app_registry.hpp"
#include "core/entity/term_base.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {

// Starts from the default device and SSH profile and fills in only name, host, port and username,
// so whatever else a profile holds keeps its default. The jump host is not set here; link_jumps
// does that once ids exist.
ReqDevice DeviceImportService::build_req_device(const DeviceImportItem& item) {
    ReqDevice req;
    req.device = entity::device::make_default();
    req.device.name = item.name;
    req.device.host = item.host;
    auto ssh = entity::config_ssh::make_default();
    entity::ConfigTermBase base;
    base.port = item.port;
    base.username = item.username;
    entity::set_base(ssh, base);
    req.config_ssh = std::move(ssh);
    return req;
}

DeviceImportService::Task<std::unordered_set<std::string>> DeviceImportService::existing_endpoints() const {
    const auto devices = co_await devices_->find_all();
    const auto profiles = ssh_->get_device_id_map();
    std::unordered_set<std::string> keys;
    for (const auto& row : devices) {
        const auto device = row.get();
        // A device without a host has no endpoint to compare, so it adds no key.
        if (utf8_util::trim(device.host).empty()) continue;
        std::uint16_t port = 0;
        if (auto it = profiles.find(device.id); it != profiles.end()) {
            // A profile that cannot be decoded must not stop the import; its port counts as
            // unknown and falls back to 22 below.
            try {
                port = entity::get_base(*it->second.read()).port;
            } catch (const std::exception&) {
                port = 0;
            }
        }
        // Port 0 stands for no profile, an unreadable one or an unset port. A device with host "
        // Web1 " and no profile gives "web1:22".
        keys.insert(endpoint_key(device.host, port == 0 ? 22 : port));
    }
    co_return keys;
}

DeviceImportService::Task<std::vector<DeviceImportItem>> DeviceImportService::preview(
    ReqDeviceImportPreview req) const {
    std::vector<DeviceImportItem> items;
    switch (static_cast<ImportSource>(req.source)) {
        case ImportSource::SshConfig:
            // Pasted text wins; blank content means the user's own configuration file is read
            // instead.
            items = parse_ssh_config(utf8_util::trim(req.content).empty() ? read_local_ssh_config() : req.content);
            break;
        case ImportSource::Putty:
            items = read_putty_sessions();
            break;
        case ImportSource::Xshell:
            items = read_xshell_sessions();
            break;
        case ImportSource::TermiusCsv:
            if (utf8_util::trim(req.content).empty()) throw Error("paste the CSV content exported from Termius first");
            items = parse_termius_csv(req.content);
            break;
        default:
            throw Error("unknown import source: " + std::to_string(req.source));
    }
    const auto existing = co_await existing_endpoints();
    for (auto& item : items) item.exists = existing.contains(endpoint_key(item.host, item.port));
    co_return items;
}

DeviceImportService::Task<RespDeviceImportApply> DeviceImportService::apply(ReqDeviceImportApply req) const {
    // Taken afresh and not from the preview's flags, because the inventory may have changed since
    // then.
    const auto existing = co_await existing_endpoints();
    RespDeviceImportApply resp;
    std::vector<std::pair<DeviceImportItem, std::string>> imported;
    for (auto& item : req.items) {
        if (existing.contains(endpoint_key(item.host, item.port))) {
            ++resp.skipped;
            continue;
        }
        // Each device is its own save. An error here ends the import but leaves the earlier
        // devices stored, and a second run skips them by their endpoints.
        auto saved = co_await devices_->save_with_config(build_req_device(item));
        ++resp.imported;
        // The item is moved only after build_req_device has read it; link_jumps still needs its
        // jump name, paired with the new id.
        imported.emplace_back(std::move(item), std::move(saved.device.id));
    }
    if (!imported.empty()) resp.jump_linked = co_await link_jumps(std::move(imported));
    spdlog::info("[device] 导入完成 imported={} skipped={} jump_linked={}", resp.imported, resp.skipped,
                 resp.jump_linked);
    co_return resp;
}

DeviceImportService::Task<std::int32_t> DeviceImportService::link_jumps(
    std::vector<std::pair<DeviceImportItem, std::string>> imported) const {
    std::vector<entity::device::Model> devices;
    // Listed after all saves, so a jump host from the same import is found as well as an older
    // one.
    auto listed = co_await devices_->find_all();
    for (const auto& row : listed) devices.push_back(row.get());
    std::int32_t linked = 0;
    for (const auto& [item, device_id] : imported) {
        const std::string jump(utf8_util::trim(item.jump_name.value_or("")));
        if (jump.empty()) continue;
        // The comparison is exact and case-sensitive, against name or host, and the first device
        // in list order wins.
        auto match = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& d) { return d.name == jump || d.host == jump; });
        // An unknown jump name leaves the device without a jump host, and a device is never made
        // its own.
        if (match == devices.end() || match->id == device_id) continue;
        auto profile = ssh_->get_by_device_id(device_id);
        if (!profile) continue;
        auto copy = profile->get();
        copy.jump_device_id = match->id;
        co_await ssh_->update(std::move(copy));
        ++linked;
    }
    co_return linked;
}

VELMORA_COMPONENT(DeviceImportService, 200, [](AppRegistry& app) {
    return std::make_shared<DeviceImportService>(app.require<DeviceService>(), app.require<ConfigSshService>());
});

}  // namespace velmora
