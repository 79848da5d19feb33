#include "platform/service/service_group_2_device.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include <set>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_base_sync.hpp"
#include "base/service/sync_participant.hpp"
#include "base/system/app_registry.hpp"
#include "core/id_factory.hpp"

namespace velmora {

template class SyncParticipant<Group2DeviceService, 3>;

bool Group2DeviceService::same_key(const Model& a, const Model& b) const {
    return a.device_id == b.device_id && a.group_id == b.group_id;
}

Group2DeviceService::Task<void> Group2DeviceService::set_device_2_group(std::string device_id,
                                                                        std::string group_id) const {
    auto guard = co_await hold_device(device_id);
    auto found = co_await groups_->find_by_id(group_id);
    if (!found) throw to_error(ResultCode::GroupNotFound);
    auto steps = co_await device_2_group_steps(std::move(device_id), std::move(group_id));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

Group2DeviceService::Task<std::vector<dao_unit::Step>> Group2DeviceService::device_2_group_steps(
    std::string device_id, std::string group_id) const {
    std::vector<dao_unit::Step> steps;
    bool kept = false;
    auto listed = co_await find_by_device_id_all(device_id);
    for (auto& link : listed) {
        if (link.read()->group_id != group_id) continue;
        if (kept) steps.push_back(dao_unit::delete_row(*dao(), link.read()->id));
        kept = true;
    }
    if (kept) co_return steps;
    Link link;
    link.id = id_factory::uuid();
    link.device_id = std::move(device_id);
    link.group_id = std::move(group_id);
    steps.push_back(insert_step(std::move(link)));
    co_return steps;
}

Group2DeviceService::Task<void> Group2DeviceService::reassign_group(std::string from, std::string to) const {
    std::vector<Link> members;
    auto listed = co_await find_all();
    for (const auto& link : listed) {
        auto copy = link.get();
        if (copy.group_id == from) members.push_back(std::move(copy));
    }
    for (auto& link : members) {
        co_await set_device_2_group(link.device_id, to);
        co_await delete_by_id(link.id);
    }
}

Group2DeviceService::Task<std::vector<Group2DeviceService::Row>> Group2DeviceService::find_by_device_id_all(
    std::string device_id) const {
    auto links = co_await find_all();
    std::erase_if(links, [&](const Row& link) { return link.read()->device_id != device_id; });
    co_return links;
}

Group2DeviceService::Task<std::optional<Group2DeviceService::Row>> Group2DeviceService::find_by_device_id(
    std::string device_id) const {
    try {
        auto links = co_await find_by_device_id_all(std::move(device_id));
        if (links.empty()) co_return std::nullopt;
        co_return links.front();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

Group2DeviceService::Task<Group2DeviceService::DeviceGroups> Group2DeviceService::find_by_device_id_2_group_map()
    const {
    DeviceGroups map;
    std::vector<Row> links;
    try {
        links = co_await find_all();
    } catch (const std::exception&) {
        co_return map;
    }
    for (const auto& link : links) {
        auto copy = link.get();
        auto& list = map[copy.device_id];
        bool seen = std::any_of(list.begin(), list.end(), [&](const Link& l) { return l.group_id == copy.group_id; });
        if (!seen) list.push_back(std::move(copy));
    }
    co_return map;
}

Group2DeviceService::Task<void> Group2DeviceService::delete_old_device_2_group(std::vector<Row> links) const {
    for (const auto& link : links) {
        // Copied first: a guard in the call's argument would live across the wait.
        std::string id = link.read()->id;
        co_await delete_by_id(std::move(id));
    }
}

std::set<std::string, std::less<>> Group2DeviceService::referenced_group_ids() const {
    std::set<std::string, std::less<>> ids;
    dao()->cache_map().for_each([&](const std::string&, const Row& link) { ids.insert(link.read()->group_id); });
    return ids;
}

std::map<std::pair<std::string, std::string>, std::size_t> Group2DeviceService::index_group_2_device_pairs(
    const std::vector<nlohmann::json>& items) {
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto device_id = service_base_sync::object_string(items[i], "device_id");
        auto group_id = service_base_sync::object_string(items[i], "group_id");
        index.try_emplace({std::move(device_id), std::move(group_id)}, i);
    }
    return index;
}

BaseSync::Rows Group2DeviceService::merged(Rows rows, const Rows& cloud, const Rows& local, std::int8_t op) const {
    const auto cloud_index = index_group_2_device_pairs(cloud);
    const auto local_index = index_group_2_device_pairs(local);
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<nlohmann::json> out;
    for (auto& row : rows) {
        std::pair<std::string, std::string> pair{service_base_sync::object_string(row, "device_id"),
                                                 service_base_sync::object_string(row, "group_id")};
        if (!seen.insert(pair).second) continue;
        auto in_cloud = cloud_index.find(pair);
        auto in_local = local_index.find(pair);
        if (in_cloud != cloud_index.end() && in_local != local_index.end()) {
            out.push_back(op == 2 ? cloud[in_cloud->second] : local[in_local->second]);
        } else {
            out.push_back(std::move(row));
        }
    }
    return out;
}

VELMORA_COMPONENT(Group2DeviceService, 200, [](AppRegistry& app) {
    return std::make_shared<Group2DeviceService>(app.require<GroupDao>(), app.require<Group2DeviceDao>());
});
VELMORA_SYNC_PARTICIPANT(Group2DeviceService);
VELMORA_AI_CRUD_OVER(Group2DeviceService, 1);

}  // namespace velmora
