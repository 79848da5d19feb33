/*
 * Lists the indicators of one device as JSON, page by page and optionally filtered by name. call
 * loads the inspection devices with their links, picks the one asked for, and works in two passes:
 * check validates and decodes every link, then the filter and paging decide which of them item_of
 * turns into output. A device that is not in inspection gives a normal, empty answer and no error.
 * Nothing is written to the services.
 */
#include "ai/tools/discover/tool_job_indicator_list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/tools/discover/indicator_fields.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "collect/service/service_job_device.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// Everything but device_id may be missing; call fills in the defaults.
VELMORA_JSON(ToolJobIndicatorListArgs, (device_id, keyword, offset, limit))
VELMORA_JSON(ToolJobIndicatorListItem, (indicator_id, name, protocol, command, parser, parse_expr, interval_secs, enabled,
                                        alert_enabled, alert_op, alert_threshold, is_default, unit, display_unit,
                                        transform_expr, range_min, range_max))
VELMORA_JSON_OPTIONS(ToolJobIndicatorListItem, o) {
    // These are all the optional members of the item, so a field without a value gets no key in
    // the output.
    o.omit_none({"unit", "display_unit", "transform_expr", "range_min", "range_max"});
}
VELMORA_JSON(ToolJobIndicatorListOutput, (device_id, in_monitor, monitor_enabled, total, offset, limit, indicators))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorListArgs);
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorListItem);
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorListOutput);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// Both numbers are repeated in the limit text in parameters(); change them together.
constexpr std::uint64_t kDefaultLimit = 8;
constexpr std::uint64_t kMaxLimit = 20;

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Blank text, including text of spaces alone, counts as absent. Anything else is returned as it
// was, without trimming: " ms" stays " ms".
std::optional<std::string> some_when_filled(const std::string& text) {
    if (utf8_util::trim(text).empty()) return std::nullopt;
    return text;
}

// Works on bytes. The cast to unsigned char is required, since std::tolower is undefined for
// negative values and the bytes of UTF-8 text beyond ASCII can be negative as char.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

namespace {

// A link that converts: what its item is made of, checked.
struct CheckedLink {
    // Points into the device list held by call, so a CheckedLink must not outlive that vector.
    const entity::job_device_2_indicator::Model* link = nullptr;
    entity::job_indicator::IndicatorArg arg;
    // Names decoded from the stored codes; item_of copies them into strings.
    std::string_view protocol, parser, op;
    // The display unit's name, not the unit of the value itself, which is in arg.unit. Empty when
    // no display conversion is set.
    std::optional<std::string_view> unit;
};

// The link's `arg` tree is read out of it, not copied.
CheckedLink check(entity::job_device_2_indicator::Model& link) {
    // A link can exist without its definition being loaded. This has to be tested first, as
    // everything below reads the definition.
    if (!link.job_indicator) fail(fmt::format("definition of indicator {} is missing", link.job_indicator_id));
    auto& row = *link.job_indicator;
    CheckedLink c;
    c.link = &link;
    // This takes the argument out of the row, so the row's own arg must not be used afterwards and
    // a link can be checked just once per load.
    c.arg = indicator_fields::taken_arg(row);
    auto protocol = indicator_fields::protocol_name(row.protocol);
    if (!protocol) fail(fmt::format("indicator {} has an unrecognized protocol code {}", row.name, row.protocol));
    auto parser = indicator_fields::parser_name(row.parser_type);
    if (!parser) fail(fmt::format("indicator {} has an unrecognized parser type code {}", row.name, row.parser_type));
    auto op = indicator_fields::op_name(row.alert_rule_op);
    if (!op) fail(fmt::format("indicator {} has an unrecognized alert operator code {}", row.name, row.alert_rule_op));
    // Code 0 means no display unit and is accepted as such; another code without a name is an
    // error.
    if (row.display_unit != 0) {
        c.unit = indicator_fields::display_unit_name(row.display_unit);
        if (!c.unit) fail(fmt::format("indicator {} has an unrecognized display unit code {}", row.name, row.display_unit));
    }
    c.protocol = *protocol;
    c.parser = *parser;
    c.op = *op;
    return c;
}

// Takes its argument by value because it moves the command text out of it; the caller gives up its
// CheckedLink.
ToolJobIndicatorListItem item_of(CheckedLink c) {
    const auto& row = *c.link->job_indicator;
    ToolJobIndicatorListItem item;
    item.indicator_id = row.id;
    item.name = row.name;
    item.protocol = std::string(c.protocol);
    item.command = std::move(c.arg.value);
    item.parser = std::string(c.parser);
    item.parse_expr = row.parse_expr;
    // The period belongs to the link and not to the definition, so an indicator shared by several
    // devices can run at a different pace on each.
    item.interval_secs = c.link->interval_secs;
    item.enabled = row.enabled;
    item.alert_enabled = row.alert_enabled;
    item.alert_op = std::string(c.op);
    item.alert_threshold = row.alert_threshold;
    item.is_default = row.is_default;
    // The unit is still intact here: the move above took arg.value, a separate member.
    item.unit = some_when_filled(c.arg.unit);
    if (c.unit) item.display_unit = std::string(*c.unit);
    item.transform_expr = some_when_filled(row.transform_expr);
    item.range_min = row.range_min;
    item.range_max = row.range_max;
    return item;
}

// Whether `name`, lower-cased byte by byte, contains the lower-cased `keyword`.
bool name_matches(std::string_view name, std::string_view keyword) {
    // Just the name is lowered here; the keyword must arrive in lower case already. "CPU Load"
    // matches "cpu", but would not match "CPU".
    auto lowered = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(name.begin(), name.end(), keyword.begin(), keyword.end(),
                       [&](char a, char b) { return lowered(a) == b; }) != name.end();
}

}  // namespace

// Explains to the agent how to read the flags in the answer, among them is_default, which marks an
// indicator shared between devices.
std::string ToolJobIndicatorList::description() const {
    return "按 device_id 查这台设备当前生效的监控指标（正式指标，不是候选）。只读。改指标前必须先用它看现状：返回的 "
           "indicator_id 是 job_indicator_update 的入参，name / command / alert_threshold "
           "等字段是判断该改哪条、原值是什么的依据。keyword 按指标名过滤；offset/limit 翻页，total "
           "大于本页时继续翻。in_monitor=false 表示还没纳入巡检、一条指标都没有；monitor_enabled=false "
           "表示已纳入但采集被暂停，此时改指标能存下但不会真跑。is_default=true "
           "的是多台设备共用的内置指标，改它会影响其它设备，动之前先跟用户确认。";
}

kiln_agent::Value ToolJobIndicatorList::parameters() const {
    njson properties = {
        {"device_id",
         {{"type", "string"}, {"description", "设备 id，取自用户的 @[device] 引用或 select_all_device 的返回，不是设备名"}}},
        {"keyword", {{"type", "string"}, {"description", "可选，按指标名过滤"}}},
        {"offset", {{"type", "integer"}, {"description", "从第几条开始，默认 0"}}},
        {"limit", {{"type", "integer"}, {"description", "本页条数，默认 8，上限 20"}}},
    };
    return kiln_agent::Value(njson{{"type", "object"}, {"properties", properties}, {"required", {"device_id"}}});
}

awaitable<std::string> ToolJobIndicatorList::call(Args args, kiln_agent::ToolContext& ctx) const {
    ToolJobIndicatorListOutput out;
    out.device_id = std::string(utf8_util::trim(args.device_id));
    if (out.device_id.empty()) fail("device_id must not be empty");
    // Out-of-range values are corrected, not refused: absent gives 8, 0 gives 1 and 50 gives 20.
    // The corrected value is echoed in the output.
    out.limit = std::clamp<std::uint64_t>(args.limit.value_or(kDefaultLimit), 1, kMaxLimit);
    // Has no upper bound; an offset past the last match gives an empty page with the right total.
    out.offset = args.offset.value_or(0);

    std::vector<entity::job_device::Model> job_devices;
    std::optional<std::string> failure;
    try {
        // Loads all devices with their links; the choice of device is made below, in memory.
        job_devices = co_await job_devices_->list_detail();
    } catch (const std::exception& e) {
        failure = fmt::format("failed to query inspection devices: {}", detailed(e));
    }
    if (failure) fail(std::move(*failure));

    auto found = std::find_if(job_devices.begin(), job_devices.end(),
                              [&](const auto& jd) { return jd.device_id == out.device_id; });
    // If the device isn't found, the output keeps its defaults: in_monitor false, total 0 and no
    // indicators.
    if (found != job_devices.end()) {
        out.in_monitor = true;
        out.monitor_enabled = found->enabled;
        // Every link is checked before the filter: a broken one fails every
        // listing. Items are made only for the page.
        std::vector<CheckedLink> checked;
        // A device may come without a link list, which reads as having no indicators.
        if (found->indicators) {
            checked.reserve(found->indicators->size());
            for (auto& link : *found->indicators) checked.push_back(check(link));
        }
        // A missing or blank keyword becomes an empty string, and that switches the filter off.
        const std::string keyword = lower(utf8_util::trim(args.keyword.value_or("")));
        for (auto& c : checked) {
            if (!keyword.empty() && !name_matches(c.link->job_indicator->name, keyword)) continue;
            // The counter must rise for every match, on the page or not, so it stands first in the
            // condition. With offset 8, limit 8 and 20 matches, matches 0 to 7 are skipped, 8 to
            // 15 become items, 16 to 19 are just counted, and total ends at 20.
            if (out.total++ >= out.offset && out.indicators.size() < out.limit)
                out.indicators.push_back(item_of(std::move(c)));
        }
    }
    std::string text = json::to_text(out);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolJobIndicatorList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// Registers a copy that shares the device service with this object.
awaitable<void> ToolJobIndicatorList::start() {
    manager_->register_tool(std::make_shared<ToolJobIndicatorList>(*this));
    co_return;
}

// Needs no approval gate, unlike the create and update tools, because it changes nothing.
VELMORA_COMPONENT(ToolJobIndicatorList, 200, [](AppRegistry& app) {
    return std::make_shared<ToolJobIndicatorList>(app.require<ToolManager>(), app.require<JobDeviceService>());
});

}  // namespace velmora
