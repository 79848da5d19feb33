/*
 * Adds a batch of monitoring indicators to one device on behalf of an AI agent. call checks the
 * arguments and turns the items into rows, waits for the user's approval, makes sure the device
 * has an inspection record, then saves the rows one after another. That order matters: nothing is
 * written until approval has come back. Adding a device to inspection is serialized per device id
 * by a keyed lock, the one piece of state that concurrent calls coordinate through. Errors from
 * the services are turned into AiToolError texts.
 */
#include "ai/tools/discover/tool_job_indicator_create.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/tools/discover/indicator_fields.hpp"
#include "ai/tools/discover/tool_job_indicator_draft.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "collect/service/service_job_device.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// These names are the JSON keys of one item and match the thirteen properties that
// indicator_item_schema(false) describes. Add a field in both places, or the agent is never told
// about it.
VELMORA_JSON(ToolJobIndicatorCreateItem, (name, command, protocol, parser, parse_expr, interval_secs, alert_op,
                                          alert_threshold, unit, display_unit, transform_expr, range_min, range_max))
VELMORA_JSON(ToolJobIndicatorCreateArgs, (device_id, items, internal_call_id))
VELMORA_JSON_OPTIONS(ToolJobIndicatorCreateArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorCreateItem);
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorCreateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {
// Being noreturn, it can end a function that must return a value, as the last line of
// resolve_job_device_id does.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }
}  // namespace

// Turns one item into a row to store. The collection period has no place in the row, so call puts
// it into the save request instead.
entity::job_indicator::Model ToolJobIndicatorCreate::build_indicator(const ToolJobIndicatorCreateItem& item) {
    // The readable names become stored codes here. Command and unit go in together and come back
    // inside c.arg, which is where the list tool reads both from.
    const auto c = indicator_fields::convert_for_create(
        {item.name, item.command, item.protocol, item.parser, item.alert_op, item.unit, item.display_unit});
    entity::job_indicator::Model row;
    row.name = item.name;
    row.sort = 0;
    row.enabled = true;
    row.protocol = c.protocol;
    row.arg = c.arg;
    row.is_default = false;
    row.parser_type = c.parser_type;
    row.parse_expr = item.parse_expr;
    row.display_unit = c.display_unit;
    // Alerting starts off whatever the agent sends. The operator and threshold are still stored
    // below, so they are in place when the user switches alerting on.
    row.alert_enabled = false;
    row.alert_ai_on = 0;
    row.alert_rule_op = c.alert_rule_op;
    row.alert_threshold = item.alert_threshold;
    // No script is stored as an empty string; the list tool turns a blank one back into an absent
    // field.
    row.transform_expr = item.transform_expr.value_or("");
    row.alert_sensitivity = 0;
    row.range_min = item.range_min;
    row.range_max = item.range_max;
    return row;
}

// Reads all inspection devices and scans for the id. An empty result means the device is not in
// inspection; a failed query throws instead, so the two cases can't be confused.
awaitable<std::optional<std::string>> ToolJobIndicatorCreate::find_job_device_id(const std::string& device_id) const {
    std::vector<JobDeviceService::Row> rows;
    std::optional<std::string> failure;
    try {
        rows = co_await job_devices_->find_all();
    } catch (const std::exception& e) {
        failure = fmt::format("failed to query inspection devices: {}", detailed(e));
    }
    if (failure) fail(std::move(*failure));
    for (const auto& row : rows) {
        auto r = row.read();
        if (r->device_id == device_id) co_return r->id;
    }
    co_return std::nullopt;
}

// Returns the inspection record's id, creating the record if there is none: look up, add, look up
// again.
awaitable<std::string> ToolJobIndicatorCreate::resolve_job_device_id(const std::string& device_id) const {
    // Held until this coroutine returns, across all the awaits below. A second call for the same
    // device waits here and then finds the record at its first lookup; calls for other devices use
    // other keys.
    auto guard = co_await resolving_.lock(device_id);
    if (auto id = co_await find_job_device_id(device_id)) co_return *id;
    std::optional<std::string> failure;
    std::vector<std::string> batch;
    batch.push_back(device_id);
    try {
        co_await job_devices_->save_batch(std::move(batch));
    } catch (const std::exception& e) {
        failure = fmt::format("failed to add device {} to inspection: {}", device_id, detailed(e));
    }
    if (failure) fail(std::move(*failure));
    // The id is fetched with a second lookup after the add. If the device is still absent, the add
    // had no effect and the call fails below.
    if (auto id = co_await find_job_device_id(device_id)) co_return *id;
    fail(fmt::format("device {} does not exist and cannot be added to inspection", device_id));
}

// The agent reads this text, so it has to follow the code: approval in call, automatic inspection
// record in resolve_job_device_id, alerting off in build_indicator.
std::string ToolJobIndicatorCreate::description() const {
    return "给指定设备新增正式监控指标，存下即生效、下一个周期就开始采集。每条都必须是你已经在这台设备上实测跑通、并确认解析表达式能提出值的指标；"
           "没实测过的不要提交。取值命令必须只读、非交互、能自行结束、开销小——它之后每个周期都会重复执行。阈值按实测基线定，不要拍脑袋。"
           "新增后告警默认关闭，需要用户自己开。可以一次提交多条。设备还没纳入巡检时会自动为它建巡检记录。执行前会请求用户确认。"
           "这个工具写的是正式指标，与指标探索任务里提交候选、等人工采纳是两回事。";
}

// The internal call id is left out of this schema because the run supplies it, not the agent.
kiln_agent::Value ToolJobIndicatorCreate::parameters() const {
    njson properties = {
        {"device_id",
         {{"type", "string"}, {"description", "设备 id，取自用户的 @[device] 引用或 select_all_device 的返回，不是设备名"}}},
        {"items", {{"type", "array"}, {"description", "本批要新增的指标，至少一条"}, {"items", indicator_item_schema(false)}}},
    };
    return kiln_agent::Value(
        njson{{"type", "object"}, {"properties", properties}, {"required", {"device_id", "items"}}});
}

awaitable<std::string> ToolJobIndicatorCreate::call(Args args, kiln_agent::ToolContext& ctx) const {
    (void)require_run_context(ctx);
    (void)gated_call::call_id_of(args.internal_call_id);
    // Written back into args so that the approval request and the later lookup work with the same
    // trimmed id.
    args.device_id = std::string(utf8_util::trim(args.device_id));
    if (args.device_id.empty()) fail("device_id must not be empty");
    if (args.items.empty()) fail("this batch has no indicators to add; submit at least one");
    // All items are converted before the user is asked, so an item that throws in conversion ends
    // the call with no prompt and no write.
    std::vector<entity::job_indicator::Model> rows;
    for (const auto& item : args.items) rows.push_back(build_indicator(item));

    co_await gated_call::approve(*gate_, kName, args, ctx);
    // Must come after the approval, because it may add the device to inspection.
    const std::string job_device_id = co_await resolve_job_device_id(args.device_id);

    std::vector<std::string> labels;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        JobIndicatorService::ReqJobIndicator req;
        // rows and args.items run in parallel, so index i is the same indicator in both. The
        // period comes from the item since the row has no field for it.
        req.interval_secs = args.items[i].interval_secs;
        req.job_device_id = job_device_id;
        // The row is gone after this move; the label and the error text below take the name from
        // args.items.
        req.job_indicator = std::move(rows[i]);
        std::optional<std::string> failure;
        try {
            const auto link = co_await indicators_->save_with_job(std::move(req));
            // The reply carries the new id of each indicator, which the update tool needs as its
            // indicator_id.
            labels.push_back(fmt::format("{}（indicator_id={}）", args.items[i].name, link.job_indicator_id));
        } catch (const std::exception& e) {
            failure = fmt::format("failed to save indicator \"{}\": {}", args.items[i].name, detailed(e));
        }
        if (failure) fail(std::move(*failure));
    }
    std::string text = fmt::format("已为设备 {} 新增 {} 条指标并开始采集：{}。告警默认关闭，需要的话让用户在界面上开。",
                                   args.device_id, labels.size(), fmt::join(labels, "、"));
    co_return gated_call::publish_text(ctx, std::move(text));
}

kiln_agent::DynamicTool ToolJobIndicatorCreate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolJobIndicatorCreate::start() {
    manager_->register_tool(std::make_shared<ToolJobIndicatorCreate>(*this));
    co_return;
}

// The factory's arguments follow the constructor's order: manager, gate, device service, indicator
// service.
VELMORA_COMPONENT(ToolJobIndicatorCreate, 200, [](AppRegistry& app) {
    return std::make_shared<ToolJobIndicatorCreate>(app.require<ToolManager>(), app.require<ToolConflictManager>(),
                                                    app.require<JobDeviceService>(), app.require<JobIndicatorService>());
});

}  // namespace velmora
