#include "ai/tools/remote/tool_device_list.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>

#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/query_page.hpp"
#include "core/entity/json_form.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {
VELMORA_JSON(ToolDeviceListArgs, (page_number, page_size, keyword))
VELMORA_JSON_OPTIONS(ToolDeviceListArgs, o) { o.defaults({"page_number", "page_size", "keyword"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolDeviceListArgs);
VELMORA_JSON_IMPL(velmora::QueryPage<velmora::RespDevice>);
VELMORA_JSON_IMPL(velmora::QueryPage<velmora::RespAiGroupInfo>);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace device_search {

std::vector<std::string> words(const std::optional<std::string>& keyword) {
    std::vector<std::string> out;
    if (!keyword) return out;
    const std::string_view text = utf8_util::trim(*keyword);
    std::string word;
    for (std::size_t at = 0; at < text.size();) {
        const auto step = utf8_util::decode_at(text, at);
        if (step.valid && utf8_util::is_white_space(step.cp)) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(at, step.len));
        }
        at += step.len;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

bool contains_folded(std::string_view text, std::string_view word) {
    return utf8_util::to_lower(text).find(utf8_util::to_lower(word)) != std::string::npos;
}

std::uint64_t page_size(std::uint64_t asked) { return std::clamp<std::uint64_t>(asked, 1, 20); }

std::vector<std::size_t> rank(const std::vector<std::size_t>& scores, const std::vector<std::string>& names) {
    std::vector<std::string> folded(names.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] != 0) folded[i] = utf8_util::to_lower(names[i]);
    }
    return rank_folded(scores, folded);
}

std::vector<std::size_t> rank_folded(const std::vector<std::size_t>& scores, const std::vector<std::string>& folded) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] != 0) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (scores[a] != scores[b]) return scores[a] > scores[b];
        return folded[a] < folded[b];
    });
    return order;
}

namespace {

template <class T>
std::string publish(kiln_agent::ToolContext& ctx, std::uint64_t page_number, std::uint64_t asked_size,
                    std::vector<T> rows) {
    auto page = QueryPage<T>::make(page_number, page_size(asked_size), std::move(rows));
    auto text = json::to_text(page);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

}  // namespace

std::string publish_page(kiln_agent::ToolContext& ctx, std::uint64_t page_number, std::uint64_t page_size,
                         std::vector<RespDevice> rows) {
    return publish(ctx, page_number, page_size, std::move(rows));
}

std::string publish_page(kiln_agent::ToolContext& ctx, std::uint64_t page_number, std::uint64_t page_size,
                         std::vector<RespAiGroupInfo> rows) {
    return publish(ctx, page_number, page_size, std::move(rows));
}

kiln_agent::Value list_parameters(const char* keyword) {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"keyword", {{"type", "string"}, {"description", keyword}}},
          {"page_number", {{"type", "integer"}, {"default", 0}, {"description", "页码，从 0 开始，默认 0。"}}},
          {"page_size",
           {{"type", "integer"},
            {"default", 5},
            {"description", "每页返回条数，默认 5，上限 20。total 大于 page_size 时需翻页查询。"}}}}},
    });
}

}  // namespace device_search

std::vector<RespDevice> ToolDeviceList::filter_devices(std::vector<RespDevice> devices,
                                                       const std::vector<std::string>& words) {
    if (words.empty()) return devices;
    std::vector<std::size_t> scores(devices.size(), 0);
    std::vector<std::string> names(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i].device;
        names[i] = d.name;
        for (const auto& w : words) {
            if (w == d.id || device_search::contains_folded(d.name, w) || device_search::contains_folded(d.host, w))
                ++scores[i];
        }
    }
    std::vector<RespDevice> out;
    for (auto i : device_search::rank(scores, names)) out.push_back(std::move(devices[i]));
    return out;
}

std::string ToolDeviceList::description() const {
    return "查询本应用已登记的设备列表（连接注册表），支持分页。关键字：设备 id 精确匹配，设备名或 host "
           "模糊匹配（大小写不敏感）；不传则返回全部。只能查已登记设备，不能发现或操作操作系统内容。列出的都是须按 "
           "device_id 用远程执行工具操作的独立目标，名称与 host 仅是标签，不得据此判定为宿主机或改用本地执行工具。"
           "config_ssh / config_telnet 表示该设备配置了哪些协议：有 config_ssh 用 ssh_shell_exec_batch，只有 "
           "config_telnet（常见于不支持 SSH 的交换机、路由器）用 telnet_shell_exec_batch（一台也走批量工具，device_ids "
           "传一个）。password、private_key、passphrase、certificate 等凭据字段始终为 "
           "null，这不代表未配置，凭据由系统在连接时自动注入，不要据此向用户索要密码。device.profile "
           "是已沉淀的设备档案（角色、关键服务与路径、运维约定、已知坑）：有值就先读它再动手，不要重复探索档案里已有的结论；"
           "发现档案与实际不符、或获得新的长期认知时，用 device_profile_update "
           "在旧档案基础上合并提炼后写回。分页字段：total 为全量匹配数（不受分页影响），page_number 从 0 开始，page_size "
           "为每页条数，rows 为当前页数据；total > page_size 时递增 page_number 继续查。";
}

kiln_agent::Value ToolDeviceList::parameters() const {
    return device_search::list_parameters(
        "可选关键字，空格分隔多个词。设备 id 仅精确匹配；设备名与 host 大小写不敏感部分匹配；命中越多越靠前。不传则返回全部。");
}

awaitable<std::string> ToolDeviceList::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::optional<std::vector<RespDevice>> all;
    std::optional<std::string> failure;
    try {
        all = co_await devices_->select_all_with_config();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    auto kept = filter_devices(std::move(*all), device_search::words(args.keyword));
    for (auto& d : kept) d = RespDevice::redact(std::move(d));
    co_return device_search::publish_page(ctx, args.page_number, args.page_size, std::move(kept));
}

kiln_agent::DynamicTool ToolDeviceList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolDeviceList::start() {
    manager_->register_tool(std::make_shared<ToolDeviceList>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDeviceList, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto devices = app.require<DeviceService>();
    return std::make_shared<ToolDeviceList>(std::move(manager), std::move(devices));
});

}  // namespace velmora
