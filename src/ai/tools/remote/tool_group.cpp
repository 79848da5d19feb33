/*
 * Answers a query for device groups by loading the groups and the devices separately, joining them
 * in memory by group id, and ranking the result by search words before one page is published.
 * call() runs the whole path: it builds the joined list, passes it through filter_groups(), which
 * scores each entry with score_group(), and leaves the paging to device_search. The word
 * splitting, folded matching and ranking also come from device_search. start() has to run before
 * the tool manager knows the tool.
 */
#include "ai/tools/remote/tool_group.hpp"

#include <unordered_map>

#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"

namespace velmora {
VELMORA_JSON(ToolGroupArgs, (page_number, page_size, keyword))
VELMORA_JSON_OPTIONS(ToolGroupArgs, o) { o.defaults({"page_number", "page_size", "keyword"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolGroupArgs);

namespace velmora {

using boost::asio::awaitable;

// A word counts once however many places it hits, so a big group gains nothing from its size. With
// the words "web" and "db", a group named "Web" holding devices "web-1" and "web-2" scores 1, and
// 2 once a device "db-1" joins it. Ids must be equal to the word, while names go through the
// folded partial match.
std::size_t ToolGroup::score_group(const RespAiGroupInfo& group, const std::vector<std::string>& words) {
    std::size_t score = 0;
    for (const auto& w : words) {
        bool hit = w == group.id || device_search::contains_folded(group.name, w);
        for (const auto& m : group.devices) {
            if (hit) break;
            hit = w == m.id || device_search::contains_folded(m.name, w);
        }
        if (hit) ++score;
    }
    return score;
}

std::vector<RespAiGroupInfo> ToolGroup::filter_groups(std::vector<RespAiGroupInfo> groups,
                                                      const std::vector<std::string>& words) {
    // Without words there is nothing to rank by, so the groups keep the order they came in.
    if (words.empty()) return groups;
    std::vector<std::size_t> scores(groups.size());
    std::vector<std::string> names(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        scores[i] = score_group(groups[i], words);
        names[i] = groups[i].name;
    }
    std::vector<RespAiGroupInfo> out;
    // rank() sees only scores and names and gives back indexes into groups. Each entry is moved
    // out, so an index must not come up twice.
    for (auto i : device_search::rank(scores, names)) out.push_back(std::move(groups[i]));
    return out;
}

std::string ToolGroup::description() const {
    return "查询本应用已登记的设备分组，以及每个分组下的设备（分组 id/名称、设备 id/名称），支持分页。按可选关键字匹配："
           "分组 id 精确匹配；分组名或其成员设备名部分匹配（大小写不敏感）；命中越多越靠前。不传关键字则按分页返回分组。"
           "分页字段：total 为全量匹配数（不受分页影响），page_number 从 0 开始，page_size 为每页条数，rows "
           "为当前页数据；total > page_size 时递增 page_number 继续查。";
}

kiln_agent::Value ToolGroup::parameters() const {
    return device_search::list_parameters(
        "可选关键字，空格分隔多个词。分组 id 与设备 id 仅精确匹配；分组名与设备名大小写不敏感部分匹配；命中越多越靠前。不传则按分页返回。");
}

awaitable<std::string> ToolGroup::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::vector<RespAiGroupInfo> groups;
    // Errors of either service are carried out of the handler as text and rethrown below as one
    // execution error, so no partly joined list gets published.
    std::optional<std::string> failure;
    try {
        auto rows = co_await groups_->find_all();
        for (const auto& g : rows) {
            auto r = g.read();
            groups.push_back(RespAiGroupInfo{r->id, r->name, {}});
        }
        auto devices = co_await devices_->select_all_with_config();
        std::unordered_map<std::string, std::vector<RespAiDevicesInfo>> members;
        for (const auto& d : devices) {
            // A device without a group id is filed under kLocalId. A device whose group id matches
            // no loaded group is left out of the answer.
            members[d.group_id.value_or(std::string(entity::device::kLocalId))].push_back(
                RespAiDevicesInfo{d.device.id, d.device.name});
        }
        for (auto& g : groups) {
            // The member list is moved, not copied, which relies on group ids being unique. A
            // group without devices keeps its empty list and is still returned.
            if (auto it = members.find(g.id); it != members.end()) g.devices = std::move(it->second);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    // Filtering comes before paging, so the page is cut from the ranked matches and not from the
    // raw list.
    auto kept = filter_groups(std::move(groups), device_search::words(args.keyword));
    co_return device_search::publish_page(ctx, args.page_number, args.page_size, std::move(kept));
}

kiln_agent::DynamicTool ToolGroup::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolGroup::start() {
    manager_->register_tool(std::make_shared<ToolGroup>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolGroup, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto groups = app.require<GroupService>();
    auto devices = app.require<DeviceService>();
    return std::make_shared<ToolGroup>(std::move(manager), std::move(groups), std::move(devices));
});

}  // namespace velmora
