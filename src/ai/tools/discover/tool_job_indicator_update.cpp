/*
 * Changes selected fields of one indicator that is already in force on a device. call confirms
 * that the device really has the indicator, tries the patch, waits for the user's approval, then
 * reads the definition again, patches that and saves it. The patch is thus applied twice: once to
 * reject bad input early, once on the data as it stands after the wait. Fields the agent leaves
 * out keep their values, while the period travels separately because it belongs to the link
 * between device and indicator.
 */
#include "ai/tools/discover/tool_job_indicator_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/tools/discover/indicator_fields.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "collect/parser/parser_transform.hpp"
#include "collect/service/service_job_device.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// These keys have to agree with the properties in parameters(), apart from the internal call id,
// which is not offered to the agent.
VELMORA_JSON(ToolJobIndicatorUpdateArgs, (device_id, indicator_id, name, command, protocol, parser, parse_expr,
                                          interval_secs, alert_op, alert_threshold, unit, display_unit, transform_expr,
                                          range_min, range_max, enabled, alert_enabled, internal_call_id))
VELMORA_JSON_OPTIONS(ToolJobIndicatorUpdateArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorUpdateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Collects the fields that belong to the definition. The two ids and the period are left out, as
// call handles them itself. A new patchable field must be copied here too, or it would be accepted
// and then have no effect.
indicator_fields::Patch patch_of(const ToolJobIndicatorUpdateArgs& a) {
    indicator_fields::Patch p;
    p.name = a.name;
    p.command = a.command;
    p.protocol = a.protocol;
    p.parser = a.parser;
    p.parse_expr = a.parse_expr;
    p.alert_op = a.alert_op;
    p.alert_threshold = a.alert_threshold;
    p.unit = a.unit;
    p.display_unit = a.display_unit;
    p.transform_expr = a.transform_expr;
    p.range_min = a.range_min;
    p.range_max = a.range_max;
    p.enabled = a.enabled;
    p.alert_enabled = a.alert_enabled;
    return p;
}

// Takes a C string, so a description built at run time, like the one for transform_expr, is
// written out as an object instead.
njson text(const char* description) { return {{"type", "string"}, {"description", description}}; }
njson choice(std::vector<std::string> names, const char* description) {
    return {{"type", "string"}, {"enum", std::move(names)}, {"description", description}};
}

}  // namespace

// The agent is told to list first, because the id and the old values come from there, and to ask
// the user before changing a shared indicator.
std::string ToolJobIndicatorUpdate::description() const {
    return "修改这台设备上某条已生效的正式指标，存下即生效。必须先用 job_indicator_list 拿到 indicator_id "
           "和现有取值，不要凭猜改。只传要改的字段，没传的一律保持原值。改动取值命令或解析表达式时要先在设备上实测跑通新写法；"
           "改阈值要基于实测基线。enabled 控制是否继续采集，alert_enabled 控制是否判阈值告警。目标指标 is_default 为 true "
           "时是多台设备共用的内置指标，改它会影响其它设备，动之前先跟用户确认。执行前会请求用户确认。";
}

kiln_agent::Value ToolJobIndicatorUpdate::parameters() const {
    // Formatted first to insert the script language's name.
    const std::string transform = fmt::format(
        "改值转换脚本，{} 语法，变量 value 是原始字符串，返回值必须是数字。传空字符串表示去掉转换。不改就不传",
        parser_transform::kLanguageName);
    // Since a missing field means "keep", clearing needs a value of its own: "none" for
    // display_unit and an empty string for transform_expr.
    njson properties = {
        {"device_id", text("设备 id，取自用户的 @[device] 引用或 select_all_device 的返回，不是设备名")},
        {"indicator_id", text("要修改的指标 id，取自 job_indicator_list 返回的 indicator_id")},
        {"name", text("改指标名称，语言遵循 [输出语言]。不改就不传")},
        {"command", text("改取值命令。必须只读、非交互、能自行结束、开销小。不改就不传")},
        {"protocol", choice({"ssh", "telnet", "icmp", "snmp"},
                            "改采集协议。不改就不传。改成 snmp 时 command 必须同步改成 JSON 采集参数（op/oids/reduce/rate）")},
        {"parser", choice({"exit_code", "regex", "json_path"}, "改解析方式。不改就不传")},
        {"parse_expr", text("改解析表达式。parser=regex 时必须带一个捕获组。不改就不传")},
        {"unit", text("改取值单位。不改就不传")},
        {"transform_expr", {{"type", "string"}, {"description", transform}}},
        {"display_unit", choice({"none", "bytes", "bitrate", "millis", "seconds", "count"},
                                "改界面显示换算方式，传 none 表示不换算。不改就不传")},
        {"range_min", {{"type", "number"}, {"description", "改取值的物理下限（原值），用来锚定图表纵轴，例如百分比类指标填 0。不改就不传"}}},
        {"range_max", {{"type", "number"}, {"description", "改取值的物理上限（原值），例如百分比类指标填 100。不改就不传"}}},
        {"interval_secs", {{"type", "integer"}, {"description", "改采集周期（秒）。不改就不传"}}},
        {"alert_op", choice({"gt", "gte", "lt", "lte", "eq"}, "改告警比较方式。不改就不传")},
        {"alert_threshold", text("改告警阈值。不改就不传")},
        {"enabled", {{"type", "boolean"}, {"description", "改是否继续采集。不改就不传"}}},
        {"alert_enabled", {{"type", "boolean"}, {"description", "改是否判阈值告警。不改就不传"}}},
    };
    // Just the two ids are required; every other property is a change the agent may leave out.
    return kiln_agent::Value(
        njson{{"type", "object"}, {"properties", properties}, {"required", {"device_id", "indicator_id"}}});
}

// Everything up to the approval only reads, so a wrong id or a patch that can't be applied costs
// the user no prompt.
awaitable<std::string> ToolJobIndicatorUpdate::call(Args args, kiln_agent::ToolContext& ctx) const {
    (void)require_run_context(ctx);
    (void)gated_call::call_id_of(args.internal_call_id);
    const std::string device_id(utf8_util::trim(args.device_id));
    if (device_id.empty()) fail("device_id must not be empty");
    const std::string indicator_id(utf8_util::trim(args.indicator_id));
    if (indicator_id.empty()) fail("indicator_id must not be empty");

    std::vector<entity::job_device::Model> job_devices;
    std::optional<std::string> failure;
    try {
        // The device list with its links is needed both to prove that the indicator is on this
        // device and to get the current period.
        job_devices = co_await job_devices_->list_detail();
    } catch (const std::exception& e) {
        failure = fmt::format("failed to query inspection devices: {}", detailed(e));
    }
    if (failure) fail(std::move(*failure));
    auto jd = std::find_if(job_devices.begin(), job_devices.end(), [&](const auto& j) { return j.device_id == device_id; });
    // Unlike create, this never adds a device to inspection: without a record there is no
    // indicator to change.
    if (jd == job_devices.end())
        fail(fmt::format("device {} is not in inspection yet and has no indicators to modify", device_id));
    // Points into job_devices, which stays alive and unchanged for the rest of the call.
    const entity::job_device_2_indicator::Model* link = nullptr;
    if (jd->indicators)
        for (const auto& l : *jd->indicators)
            if (l.job_indicator_id == indicator_id) {
                link = &l;
                break;
            }
    if (!link)
        fail(fmt::format("device {} has no indicator with indicator_id={}; check with job_indicator_list first", device_id,
                         indicator_id));
    if (!link->job_indicator) fail(fmt::format("definition of indicator {} is missing", indicator_id));
    // The patch is tried on the listed definition and the result dropped. What counts is whether
    // apply_patch throws, which has to happen before the user is asked.
    const auto patch = patch_of(args);
    (void)indicator_fields::apply_patch(*link->job_indicator, patch);
    // The save request needs a period even if none was sent, so the link's own is used: with 300
    // on the link, no value gives 300 and a value of 60 gives 60.
    const std::int64_t period = args.interval_secs.value_or(link->interval_secs);
    const std::string job_device_id = jd->id;

    // No write happens before this returns. The wait can be long, so the definition read above is
    // not the one that gets saved.
    co_await gated_call::approve(*gate_, kName, args, ctx);

    // The user may take long to answer: the patch goes onto the row as it stands now.
    auto current = co_await indicators_->find_by_id(indicator_id);
    // The indicator may have been removed while the user was deciding.
    if (!current) fail(fmt::format("definition of indicator {} is missing", indicator_id));
    // The same patch, now on the fresh row; a change someone else made meanwhile to a field
    // outside the patch is kept.
    auto patched = indicator_fields::apply_patch(current->get(), patch);
    // patched is an object of its own, so the looked-up row can be released before the save
    // begins.
    current.reset();
    // Copied before patched is moved away. After a rename this is the new name, and both the error
    // and the reply use it.
    const std::string name = patched.name;
    JobIndicatorService::ReqJobIndicator req;
    req.interval_secs = period;
    req.job_device_id = job_device_id;
    req.job_indicator = std::move(patched);
    std::int64_t saved_period = 0;
    try {
        // Keeps the period that the service reports back, which is the one named in the reply.
        saved_period = (co_await indicators_->save_with_job(std::move(req))).interval_secs;
    } catch (const std::exception& e) {
        // failure is still empty at this point, as a failed device query has already thrown.
        failure = fmt::format("failed to save indicator \"{}\": {}", name, detailed(e));
    }
    if (failure) fail(std::move(*failure));
    co_return gated_call::publish_text(
        ctx, fmt::format("已修改设备 {} 上的指标「{}」（indicator_id={}），采集周期 {} 秒，改动已生效。", device_id, name,
                         indicator_id, saved_period));
}

kiln_agent::DynamicTool ToolJobIndicatorUpdate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// As with the other tools, the manager gets a copy whose service pointers are shared with this
// object.
awaitable<void> ToolJobIndicatorUpdate::start() {
    manager_->register_tool(std::make_shared<ToolJobIndicatorUpdate>(*this));
    co_return;
}

// Takes the same four dependencies as the create tool: manager, gate, device service and indicator
// service.
VELMORA_COMPONENT(ToolJobIndicatorUpdate, 200, [](AppRegistry& app) {
    return std::make_shared<ToolJobIndicatorUpdate>(app.require<ToolManager>(), app.require<ToolConflictManager>(),
                                                    app.require<JobDeviceService>(), app.require<JobIndicatorService>());
});

}  // namespace velmora
