#include "platform/service/service_device.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "base/dao/dao_unit.hpp"
#include "base/service/service_ai_crud.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_base_sync.hpp"
#include "base/service/sync_participant.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/term_base.hpp"
#include "core/json/codec.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_rdp.hpp"
#include "platform/service/service_config_snmp.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device_type.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_port_forward.hpp"

namespace velmora {

template class SyncParticipant<DeviceService, 1>;

namespace {

const std::string kLocalId(entity::device::kLocalId);
const std::string kDefaultGroup(GroupService::kDefaultId);

bool newer_first(const entity::device::Model& a, const entity::device::Model& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.name < b.name;
}

template <class M>
M normalize_base(const std::string& device_id, M m) {
    m.device_id = device_id;
    entity::set_base(m, entity::get_base(m));
    return m;
}

// The device's profile of one kind; a missing one is made, stored and
// returned. A profile stored meanwhile by a concurrent read is taken instead.
template <class Svc, class Make>
boost::asio::awaitable<typename Svc::Model> ensure_profile(const Svc& svc, const std::string& device_id, Make make) {
    if (auto found = svc.get_by_device_id(device_id)) co_return found->get();
    std::exception_ptr failure;
    try {
        auto stored = co_await svc.insert(make());
        co_return stored.get();
    } catch (const std::exception& e) {
        if (!service_base_sync::duplicate_existing_id(e)) throw;
        failure = std::current_exception();
    }
    if (auto found = svc.get_by_device_id(device_id)) co_return found->get();
    std::rethrow_exception(failure);
}

// A profile's write as a step of a device save, with its key held in `held`.
template <class Svc, class M>
boost::asio::awaitable<void> profile_step(const Svc& svc, std::optional<M>& profile, bool create,
                                          std::vector<KeyedLocks::Guard>& held, std::vector<dao_unit::Step>& steps) {
    if (!profile) co_return;
    std::vector<M> rows{*profile};
    for (auto& guard : co_await svc.hold_for_writes(rows)) held.push_back(std::move(guard));
    steps.push_back(create ? svc.insert_step(std::move(*profile)) : svc.upsert_step(std::move(*profile)));
}

// The 40082 check of an update, before anything is written.
template <class Svc, class M>
void check_profile_id(const Svc& svc, const std::optional<M>& m) {
    if (!m || m->id.empty()) return;
    if (auto existing = svc.get_by_device_id(m->device_id); existing && existing->read()->id != m->id)
        throw to_error(ResultCode::ConfigIdMismatch);
}

template <class Map>
auto copy_of(const Map& map, const std::string& key) -> std::optional<typename Map::mapped_type::value_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second.get();
}

}  // namespace

DeviceService::Row DeviceService::select_local_device() const {
    std::call_once(local_->once, [&] {
        auto row = entity::device::new_local();
        row.os_type = local_os_type();
        local_->row.emplace(std::move(row));
    });
    return *local_->row;
}

Shared<RespDevice> DeviceService::local_device() const {
    RespDevice resp;
    resp.device = select_local_device().get();
    return Shared<RespDevice>(std::move(resp));
}

DeviceService::Task<std::optional<DeviceService::Row>> DeviceService::find_by_id(std::string id) const {
    if (id == kLocalId) co_return select_local_device();
    co_return co_await BaseService::find_by_id(std::move(id));
}

DeviceService::Task<std::vector<DeviceService::Row>> DeviceService::find_all() const {
    co_return co_await find_all_registered();
}

DeviceService::Task<std::shared_ptr<const std::string>> DeviceService::find_all_json() const {
    co_return dao()->cached_rows_json(kLocalId);
}

DeviceService::Task<std::vector<DeviceService::Row>> DeviceService::find_all_registered() const {
    auto rows = co_await BaseService::find_all();
    // The cache is keyed by id: drop the handle cached under the local id
    // instead of locking every row to read its id.
    if (auto stored_local = dao()->cache_map().get(kLocalId)) {
        std::erase_if(rows, [&](const Row& row) { return row.same(*stored_local); });
    }
    co_return rows;
}

DeviceService::Task<void> DeviceService::update_profile(std::string id, std::string profile) const {
    if (id == kLocalId) {
        co_await update_local_profile(std::move(profile));
        co_return;
    }
    auto row = co_await find_by_id(id);
    if (!row) throw to_error(ResultCode::DeviceNotFound);
    Device copy = row->get();
    copy.profile = std::move(profile);
    copy.updated_at = time_util::now_millis();
    co_await dao()->update(std::move(copy));
    spdlog::info("[device] 设备[{}]档案已更新.", id);
}

DeviceService::Task<void> DeviceService::update_local_profile(std::string profile) const {
    auto local = select_local_device();
    Device before;
    {
        auto w = local.write();
        before = *w;
        w->profile = std::move(profile);
        w->updated_at = time_util::now_millis();
    }
    Device copy = local.get();
    std::exception_ptr failure;
    try {
        auto found = co_await dao()->find_by_id(kLocalId);
        if (found) co_await dao()->update(std::move(copy));
        else co_await dao()->insert(std::move(copy));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The record and the row never disagree: the old text comes back.
        {
            auto w = local.write();
            w->profile = std::move(before.profile);
            w->updated_at = before.updated_at;
        }
        std::rethrow_exception(failure);
    }
    spdlog::info("[device] 宿主机档案已更新.");
}

DeviceService::Task<void> DeviceService::update_os_type(std::string id, std::int16_t os_type) const {
    auto row = co_await find_by_id(id);
    if (!row) throw to_error(ResultCode::DeviceNotFound);
    Device copy = row->get();
    if (copy.os_type == os_type) co_return;
    copy.os_type = os_type;
    co_await dao()->update(std::move(copy));
    spdlog::info("[device] 设备[{}]系统类型识别为[{}].", id, os_type);
}

void DeviceService::sort_devices_by_updated_at_desc(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.same(b)) return false;
        return newer_first(*a.read(), *b.read());
    });
}

entity::config_ssh::Model DeviceService::normalize_config_ssh(const std::string& device_id,
                                                              entity::config_ssh::Model m) {
    return normalize_base(device_id, std::move(m));
}

entity::config_rdp::Model DeviceService::normalize_config_rdp(const std::string& device_id,
                                                              entity::config_rdp::Model m) {
    return normalize_base(device_id, std::move(m));
}

entity::config_ftp::Model DeviceService::normalize_config_ftp(const std::string& device_id,
                                                              entity::config_ftp::Model m) {
    return normalize_base(device_id, std::move(m));
}

entity::config_telnet::Model DeviceService::normalize_config_telnet(const std::string& device_id,
                                                                    entity::config_telnet::Model m) {
    m = normalize_base(device_id, std::move(m));
    entity::config_telnet::set_terminal_types(m, entity::config_telnet::get_terminal_types(m));
    entity::config_telnet::set_environment(m, entity::config_telnet::get_environment(m));
    return m;
}

void DeviceService::assert_writable_device(const Device& device) {
    if (device.id == kLocalId) throw Error("cannot write local device " + kLocalId);
    if (device.type == 0) throw Error("cannot write local device");
    if (utf8_util::trim(device.name).empty()) throw Error("field name is empty");
    if (utf8_util::trim(device.host).empty()) throw Error("field host is empty");
}

void DeviceService::normalize_all(const std::string& device_id, ReqDevice& req) {
    if (req.config_ssh) req.config_ssh = normalize_config_ssh(device_id, std::move(*req.config_ssh));
    if (req.config_telnet) req.config_telnet = normalize_config_telnet(device_id, std::move(*req.config_telnet));
    if (req.config_rdp) req.config_rdp = normalize_config_rdp(device_id, std::move(*req.config_rdp));
    if (req.config_ftp) req.config_ftp = normalize_config_ftp(device_id, std::move(*req.config_ftp));
    if (req.config_snmp) req.config_snmp->device_id = device_id;
}

DeviceService::Task<void> DeviceService::check_group(std::string group_id) const {
    auto found = co_await parts_.groups->find_by_id(group_id);
    if (!found) throw to_error(ResultCode::GroupNotFound);
}

DeviceService::Task<RespDevice> DeviceService::save_with_config(ReqDevice req) const {
    // Everything that can refuse the request is checked before the first write.
    if (req.device.id.empty()) req.device.id = id_factory::uuid();
    if (req.device.id == kLocalId) throw local_id_taken();
    const std::string id = req.device.id;
    const std::string group_id = req.group_id.value_or(kDefaultGroup);
    normalize_all(id, req);
    co_await check_group(group_id);
    req.device.updated_at = time_util::now_millis();
    co_await write_device(std::move(req), group_id, true);
    auto back = co_await select_with_config(id);
    if (!back) throw to_error(ResultCode::DeviceNotFound);
    co_return std::move(*back);
}

DeviceService::Task<RespDevice> DeviceService::update_with_config(ReqDevice req) const {
    const std::string id = req.device.id;
    const std::string group_id = req.group_id.value_or(kDefaultGroup);
    normalize_all(id, req);
    check_profile_id(*parts_.ssh, req.config_ssh);
    check_profile_id(*parts_.telnet, req.config_telnet);
    check_profile_id(*parts_.rdp, req.config_rdp);
    check_profile_id(*parts_.ftp, req.config_ftp);
    check_profile_id(*parts_.snmp, req.config_snmp);
    co_await check_group(group_id);
    req.device.updated_at = time_util::now_millis();
    co_await write_device(std::move(req), group_id, false);
    auto back = co_await select_with_config(id);
    if (!back) throw to_error(ResultCode::DeviceNotFound);
    co_return std::move(*back);
}

DeviceService::Task<void> DeviceService::write_device(ReqDevice req, std::string group_id, bool create) const {
    // The device, its profiles and its group link go in one transaction: an
    // interrupted save leaves no device without the settings it was sent with.
    const std::string id = req.device.id;
    std::vector<KeyedLocks::Guard> held;
    held.push_back(co_await parts_.links->hold_device(id));
    std::vector<dao_unit::Step> steps;
    steps.push_back(create ? dao_unit::insert_row(*dao(), std::move(req.device))
                           : dao_unit::update_row(*dao(), std::move(req.device)));
    co_await profile_step(*parts_.ssh, req.config_ssh, create, held, steps);
    co_await profile_step(*parts_.telnet, req.config_telnet, create, held, steps);
    co_await profile_step(*parts_.rdp, req.config_rdp, create, held, steps);
    co_await profile_step(*parts_.ftp, req.config_ftp, create, held, steps);
    co_await profile_step(*parts_.snmp, req.config_snmp, create, held, steps);
    for (auto& step : co_await parts_.links->device_2_group_steps(id, std::move(group_id)))
        steps.push_back(std::move(step));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

DeviceService::Task<std::optional<RespDevice>> DeviceService::select_with_config(std::string id) const {
    auto row = co_await find_by_id(id);
    if (!row) co_return std::nullopt;
    RespDevice resp;
    resp.device = row->get();
    if (resp.device.id == kLocalId) co_return resp;

    resp.config_ssh = co_await ensure_profile(*parts_.ssh, id, [&] {
        return normalize_config_ssh(id, entity::config_ssh::make_default());
    });
    resp.config_telnet = co_await ensure_profile(*parts_.telnet, id, [&] {
        return normalize_config_telnet(id, entity::config_telnet::make_default());
    });
    resp.config_rdp = co_await ensure_profile(*parts_.rdp, id, [&] {
        return normalize_config_rdp(id, entity::config_rdp::make_default());
    });
    resp.config_snmp = co_await ensure_profile(*parts_.snmp, id, [&] {
        auto m = entity::config_snmp::make_default();
        m.device_id = id;
        return m;
    });
    resp.config_ftp = co_await ensure_profile(*parts_.ftp, id, [&] {
        return normalize_config_ftp(id, entity::config_ftp::make_default());
    });
    auto link = co_await parts_.links->find_by_device_id(id);
    resp.group_id = link ? link->read()->group_id : kDefaultGroup;
    co_return resp;
}

DeviceService::Task<std::vector<DeviceService::Device>> DeviceService::sorted_registered() const {
    auto rows = co_await find_all_registered();
    // Copied once, then sorted: no lock is taken per comparison.
    std::vector<Device> devices;
    devices.reserve(rows.size());
    for (const auto& row : rows) devices.push_back(row.get());
    std::stable_sort(devices.begin(), devices.end(), newer_first);
    co_return devices;
}

DeviceService::Task<std::vector<RespDevice>> DeviceService::select_all_with_config() const {
    auto devices = co_await sorted_registered();
    const auto ssh = parts_.ssh->get_device_id_map();
    const auto rdp = parts_.rdp->get_device_id_map();
    const auto ftp = parts_.ftp->get_device_id_map();
    const auto snmp = parts_.snmp->get_device_id_map();
    const auto telnet = parts_.telnet->get_device_id_map();
    const auto groups = co_await parts_.links->find_by_device_id_2_group_map();
    std::vector<RespDevice> out;
    out.reserve(devices.size());
    for (auto& device : devices) {
        RespDevice resp;
        const std::string& id = device.id;
        resp.config_ssh = copy_of(ssh, id);
        resp.config_rdp = copy_of(rdp, id);
        resp.config_ftp = copy_of(ftp, id);
        resp.config_snmp = copy_of(snmp, id);
        resp.config_telnet = copy_of(telnet, id);
        auto links = groups.find(id);
        resp.group_id = links != groups.end() && !links->second.empty() ? links->second.front().group_id : kDefaultGroup;
        resp.device = std::move(device);
        out.push_back(std::move(resp));
    }
    co_return out;
}

DeviceService::Task<std::vector<RespTree>> DeviceService::select_device_tree() const {
    std::vector<entity::group::Model> groups;
    auto listed = co_await parts_.groups->find_all();
    for (const auto& row : listed) groups.push_back(row.get());
    auto devices = co_await sorted_registered();
    const auto memberships = co_await parts_.links->find_by_device_id_2_group_map();
    std::unordered_set<std::string> group_ids;
    group_ids.reserve(groups.size());
    for (const auto& g : groups) group_ids.insert(g.id);
    auto children = build_device_children_by_group(devices, group_ids, memberships);
    // The listing comes in no defined order; the tree shows groups by name.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    co_return build_group_trees(std::move(groups), children);
}

DeviceService::Children DeviceService::build_device_children_by_group(
    const std::vector<Device>& devices, const std::unordered_set<std::string>& group_ids,
    const Group2DeviceService::DeviceGroups& memberships) {
    Children children;
    std::vector<const std::string*> chosen;
    for (const auto& device : devices) {
        chosen.clear();
        auto links = memberships.find(device.id);
        if (links != memberships.end() && !group_ids.empty()) {
            for (const auto& link : links->second) {
                if (link.group_id.empty() || !group_ids.contains(link.group_id)) continue;
                bool again = std::any_of(chosen.begin(), chosen.end(), [&](auto* g) { return *g == link.group_id; });
                if (!again) chosen.push_back(&link.group_id);
            }
        }
        if (chosen.empty()) chosen.push_back(&kDefaultGroup);
        RespTree node{device.id, device.name, kTreeDevice, json::to_text(device), std::nullopt};
        for (std::size_t i = 0; i + 1 < chosen.size(); ++i) children[*chosen[i]].push_back(node);
        children[*chosen.back()].push_back(std::move(node));
    }
    return children;
}

std::vector<RespTree> DeviceService::build_group_trees(std::vector<entity::group::Model> groups, Children& children) {
    std::vector<RespTree> out;
    out.reserve(groups.size());
    for (auto& group : groups) {
        std::vector<RespTree> members;
        if (auto it = children.find(group.id); it != children.end()) {
            members = std::move(it->second);
            children.erase(it);
        }
        out.push_back({std::move(group.id), std::move(group.name), kTreeGroup, std::nullopt, std::move(members)});
    }
    return out;
}

DeviceService::Task<DeviceService::Row> DeviceService::insert(Device row) const {
    if (row.id == kLocalId) throw local_id_taken();
    co_return co_await BaseService::insert(std::move(row));
}

DeviceService::Task<std::vector<DeviceService::Row>> DeviceService::insert_batch(std::vector<Device> rows) const {
    for (const auto& row : rows)
        if (row.id == kLocalId) throw local_id_taken();
    co_return co_await BaseService::insert_batch(std::move(rows));
}

DeviceService::Task<std::uint64_t> DeviceService::delete_by_id(std::string id) const {
    if (id.empty()) co_return 0;
    auto found = co_await BaseService::find_by_id(id);
    co_await delete_with_config(std::move(id));
    co_return found ? 1 : 0;
}

Error DeviceService::local_id_taken() {
    // The local machine holds the id, although no stored row does.
    return BizError(static_cast<std::int32_t>(ResultCode::RowExists), kLocalId).to_error();
}

DeviceService::Task<void> DeviceService::stop_device_work(const std::string& id, std::vector<dao_unit::Step>& steps) const {
    // Each layer above the inventory (monitoring now; port forwards when they
    // run) stops what it runs for the device and adds the deletion of its rows
    // to the device's transaction.
    for (const auto& cascade : parts_.cascades) {
        auto more = co_await cascade(id);
        for (auto& step : more) steps.push_back(std::move(step));
    }
}

DeviceService::Task<void> DeviceService::delete_with_config(std::string id) const {
    if (id.empty()) throw to_error(ResultCode::DeviceIdEmpty);
    std::vector<dao_unit::Step> steps;
    co_await stop_device_work(id, steps);
    steps.push_back(dao_unit::delete_where(*dao(), "id", &Device::id, id));
    steps.push_back(parts_.ssh->delete_by_device_id_step(id));
    steps.push_back(parts_.forwards->delete_by_device_id_step(id));
    steps.push_back(parts_.telnet->delete_by_device_id_step(id));
    steps.push_back(parts_.rdp->delete_by_device_id_step(id));
    steps.push_back(parts_.ftp->delete_by_device_id_step(id));
    steps.push_back(parts_.snmp->delete_by_device_id_step(id));
    steps.push_back(parts_.approvals->delete_by_device_id_step(id));
    steps.push_back(parts_.links->delete_by_device_id_step(id));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    spdlog::info("[device] 删除设备[{}].", id);
}

DeviceService::Task<DeviceService::Device> DeviceService::ai_insert_device(nlohmann::json row) const {
    auto group = service_ai_crud::take_optional_string(row, "group_id");
    auto merged = service_ai_crud::merge_row(json::to_value(entity::device::make_default()).raw(), std::move(row), {});
    auto device = json::from_value<Device>(json::Value(std::move(merged)));
    assert_writable_device(device);
    ReqDevice req;
    req.device = std::move(device);
    req.group_id = std::move(group);
    auto saved = co_await save_with_config(std::move(req));
    co_return std::move(saved.device);
}

DeviceService::Task<DeviceService::Device> DeviceService::ai_update_device(nlohmann::json row) const {
    auto group = service_ai_crud::take_optional_string(row, "group_id");
    auto id_member = row.find("id");
    if (id_member == row.end() || !id_member->is_string()) throw Error("device update requires id");
    const std::string id = id_member->get<std::string>();
    if (id == kLocalId) throw Error("cannot write local device " + kLocalId);
    auto stored = co_await find_by_id(id);
    if (!stored) throw Error("device not found: " + id);
    auto merged = service_ai_crud::merge_row(json::to_value(stored->get()).raw(), std::move(row), {});
    auto device = json::from_value<Device>(json::Value(std::move(merged)));
    assert_writable_device(device);
    device.updated_at = time_util::now_millis();
    auto written = co_await dao()->update(std::move(device));
    if (group) co_await parts_.links->set_device_2_group(id, *group);
    co_return written.get();
}

DeviceService::Task<void> DeviceService::ai_delete_device(std::string id) const {
    if (utf8_util::trim(id).empty()) throw Error("id is empty");
    if (id == kLocalId) throw Error("cannot write local device " + kLocalId);
    auto found = co_await find_by_id(id);
    if (!found) throw Error("device not found: " + id);
    co_await delete_with_config(std::move(id));
}

namespace {
std::shared_ptr<DeviceService> make_device_service(AppRegistry& app) {
    DeviceService::Parts parts{app.require<GroupService>(),        app.require<ConfigSshService>(),
                               app.require<ConfigRdpService>(),    app.require<ConfigFtpService>(),
                               app.require<ConfigSnmpService>(),   app.require<PortForwardService>(),
                               app.require<ConfigTelnetService>(), app.require<CommandAllowService>(),
                               app.require<Group2DeviceService>()};
    for (auto entry : device_cascade_entries()) parts.cascades.push_back(entry(app));
    return std::make_shared<DeviceService>(app.require<DeviceDao>(), std::move(parts));
}
}  // namespace

std::vector<DeviceCascadeEntry>& device_cascade_entries() {
    static std::vector<DeviceCascadeEntry> entries;
    return entries;
}

VELMORA_COMPONENT(DeviceService, 200, make_device_service);
VELMORA_SYNC_PARTICIPANT(DeviceService);
// The assistant's device access: writes go through the device's own save
// path (with its group link) and the cascade delete; the local machine can
// be read but never written.
class DeviceAiCrud : public AiCrudOver<DeviceService, 1> {
public:
    using AiCrudOver::AiCrudOver;

    Task<Json> insert(Json row) const override {
        auto stored = co_await service().ai_insert_device(std::move(row));
        co_return service_ai_crud::to_ai_row(std::move(stored));
    }
    Task<Json> update(Json row) const override {
        auto stored = co_await service().ai_update_device(std::move(row));
        co_return service_ai_crud::to_ai_row(std::move(stored));
    }
    Task<Json> remove(std::string id) const override {
        co_await service().ai_delete_device(std::move(id));
        co_return Json{{"deleted", 1}};
    }
    Task<Json> insert_many(std::vector<Json> rows) const override {
        if (rows.empty()) throw Error("device insert rows is empty");
        auto ids = Json::array();
        for (auto& row : rows) {
            auto stored = co_await service().ai_insert_device(std::move(row));
            if (stored.id.empty()) throw Error("device insert got empty id");
            ids.push_back(std::move(stored.id));
        }
        const auto inserted = ids.size();
        co_return Json{{"ids", std::move(ids)}, {"inserted", inserted}};
    }
    Task<Json> delete_many(std::vector<std::string> ids) const override {
        if (ids.empty()) throw Error("device delete ids is empty");
        std::uint64_t deleted = 0;
        for (auto& id : ids) {
            co_await service().ai_delete_device(std::move(id));
            ++deleted;
        }
        co_return Json{{"deleted", deleted}};
    }
};

VELMORA_AI_CRUD_ADAPTER(DeviceService, DeviceAiCrud);

}  // namespace velmora
