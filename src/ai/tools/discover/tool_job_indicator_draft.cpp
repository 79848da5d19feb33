/*
 * Takes candidate indicators from an agent that is exploring a device and stores them for later
 * adoption. call looks up the discovery that belongs to the current run, turns the items into
 * candidate rows bound to that discovery and its device, and saves them in a single service call.
 * No approval is requested here, since a candidate starts no collection by itself. The JSON schema
 * builder for one indicator also lives here and serves the create tool as well.
 */
#include "ai/tools/discover/tool_job_indicator_draft.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/flow/flow_job_discover.hpp"
#include "ai/service/service_job_discover.hpp"
#include "ai/tools/discover/indicator_fields.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "collect/parser/parser_transform.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
// Compared with the create tool's item, this one adds reason and sample_value; the other keys are
// the same in both.
VELMORA_JSON(ToolJobIndicatorDraftItem, (name, command, protocol, parser, parse_expr, interval_secs, alert_op,
                                         alert_threshold, unit, reason, sample_value, display_unit, transform_expr,
                                         range_min, range_max))
VELMORA_JSON(ToolJobIndicatorDraftArgs, (items))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorDraftItem);
VELMORA_JSON_IMPL(velmora::ToolJobIndicatorDraftArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// A braced list of pairs that each start with a string becomes a JSON object in nlohmann::json, so
// this yields {"type": "string", "description": ...}.
njson text(const std::string& description) { return {{"type", "string"}, {"description", description}}; }
njson number(const char* description) { return {{"type", "number"}, {"description", description}}; }
// Restricts a string to the given names. They have to be names that indicator_fields can convert,
// because the build functions pass them on unchanged.
njson choice(std::vector<std::string> names, const char* description) {
    return {{"type", "string"}, {"enum", std::move(names)}, {"description", description}};
}

}  // namespace

// Describes one indicator to the agent. The flag changes the command, period and threshold texts
// and adds two properties for a draft; the required list is the same either way.
njson indicator_item_schema(bool draft) {
    // The raw string keeps the quotes of the JSON sample as they are, so the agent sees text it
    // can copy in shape.
    const std::string snmp_example = R"({"op":"walk","oids":["1.3.6.1.2.1.31.1.1.1.6"],"reduce":"sum","rate":true})";
    std::string command = "取值命令。ssh/telnet 填 shell 命令，必须只读、非交互、能自行结束、开销小；icmp 填 ping 次数；snmp 填 JSON 采集参数，如 " +
                          snmp_example;
    // The create variant also spells out the snmp options; the draft variant stops at the sample.
    if (!draft) command += "，op 支持 get/walk，reduce 支持 first/sum/avg/max/min/count，rate=true 表示按两轮差值算每秒速率（Counter 类必填）";
    // This goes through fmt, so the doubled braces print as single ones: "{{ 1 }}" reaches the
    // agent as "{ 1 }". The lone pair is replaced by the script language's name.
    const std::string transform = fmt::format(
        "值转换脚本，{} 语法，变量 value 是解析出来的原始字符串，返回值必须是数字。取值本来就是数字时不要传。例如接口状态 "
        "up/down 折算成 1/0：if value == \"up\" {{ 1 }} else {{ 0 }}",
        parser_transform::kLanguageName);
    // The keys must equal the field names in the VELMORA_JSON lists of both item types, otherwise
    // a value the agent fills in has no field to land in.
    njson p = {
        {"name", text("指标名称，语言遵循 [输出语言]，运维一眼能看懂")},
        {"command", text(command)},
        {"protocol", choice({"ssh", "telnet", "icmp", "snmp"}, "采集协议，按设备实际可用的协议选。用 snmp 前必须先用 snmp_probe 实测过 OID")},
        {"parser", choice({"exit_code", "regex", "json_path"},
                          "解析方式：exit_code 取退出码；regex 用正则的第一个捕获组；json_path 从 JSON 输出里取值。protocol=snmp "
                          "时不走解析，固定填 exit_code")},
        {"parse_expr", text("解析表达式。parser=regex 时写正则且必须带一个捕获组；parser=json_path 时写 JSONPath；parser=exit_code 或 "
                            "protocol=snmp 时留空字符串")},
        {"unit", text("取值本身的单位，例如 % / bytes / ms，没有就不传")},
        {"transform_expr", text(transform)},
        {"display_unit", choice({"bytes", "bitrate", "millis", "seconds", "count"},
                                "界面显示时的换算方式，只影响好不好读，存和比的仍是原值。bytes 用于字节数，bitrate 用于 bps 速率，millis/seconds "
                                "用于时长，count 用于加千分位的大整数。是百分比或本来就好读的小数字就不要传")},
        {"range_min", number("取值的物理下限（原值），用来锚定图表纵轴，例如百分比类指标填 0。只在能确定时填；无下界或无法评估就不传")},
        {"range_max", number("取值的物理上限（原值），例如百分比类指标填 100。只在能确定时填；无上界（如流量、连接数）或无法评估就不传")},
        {"interval_secs",
         {{"type", "integer"},
          {"description", draft ? "建议采集周期（秒）。变化快的资源类指标建议 60，变化慢的建议 300 以上"
                                : "采集周期（秒）。变化快的资源类指标建议 60，变化慢的建议 300 以上"}}},
        {"alert_op", choice({"gt", "gte", "lt", "lte", "eq"}, "告警比较方式，实测值与阈值的关系满足时告警")},
        {"alert_threshold",
         text(draft ? "告警阈值，按你实测到的基线定，不要拍脑袋。这只是给运维的建议值，采纳后告警仍是关闭状态，要他自己开"
                    : "告警阈值，按你实测到的基线定。新增后告警仍是关闭状态，要用户自己开")},
    };
    // Neither of these two is added to the required list, in line with their optional members in
    // the struct.
    if (draft) {
        p["sample_value"] = text("你这次实测拿到的真实值，原样填");
        p["reason"] = text("为什么建议监控它，以及阈值是怎么定出来的，一两句话，语言遵循 [输出语言]");
    }
    // These eight are exactly the non-optional members of both item structs. parse_expr is among
    // them even where nothing is parsed; the agent then sends an empty string.
    return {{"type", "object"},
            {"properties", p},
            {"required", {"name", "command", "protocol", "parser", "parse_expr", "interval_secs", "alert_op", "alert_threshold"}}};
}

// Binds an item to a discovery and a device. Both ids come from the caller and not from the item,
// so the agent has no say in where a candidate is filed.
entity::job_discover_item::Model ToolJobIndicatorDraft::build_candidate(const ToolJobIndicatorDraftItem& item,
                                                                        const std::string& discover_id,
                                                                        const std::string& job_device_id) {
    // Drafts have their own conversion, separate from the one build_indicator uses for create.
    const auto c = indicator_fields::convert_for_draft(
        {item.name, item.command, item.protocol, item.parser, item.alert_op, item.unit, item.display_unit});
    entity::job_discover_item::Model row;
    row.name = item.name;
    row.status = 0;
    row.protocol = c.protocol;
    row.timestamp = 0;
    row.arg = c.arg;
    row.parser_type = c.parser_type;
    row.display_unit = c.display_unit;
    // A candidate row stores its period itself, whereas a created indicator sends it beside the
    // row in the save request.
    row.interval_secs = item.interval_secs;
    row.parse_expr = item.parse_expr;
    row.alert_rule_op = c.alert_rule_op;
    row.discover_id = discover_id;
    row.job_device_id = job_device_id;
    row.reason = item.reason;
    // An absent script becomes an empty string, as in build_indicator.
    row.transform_expr = item.transform_expr.value_or("");
    row.alert_threshold = item.alert_threshold;
    row.range_min = item.range_min;
    row.range_max = item.range_max;
    row.sample_value = item.sample_value;
    return row;
}

// Tells the agent that the tool works in discovery tasks alone and that batches may be sent as it
// goes; call enforces the first point.
std::string ToolJobIndicatorDraft::description() const {
    return "提交本次设备探索发现的候选监控指标，只在指标探索任务里可用，普通对话调用会直接报错。每条候选都必须是你已经在目标设备上实测跑通、"
           "并确认解析表达式能提出值的指标；没实测过的不要提交。可以分批多次调用，边探边交。提交后不会立刻开始采集，也不会开始告警，"
           "要等运维在界面上确认采纳。";
}

kiln_agent::Value ToolJobIndicatorDraft::parameters() const {
    njson items = {{"type", "array"}, {"description", "本批候选指标，至少一条"}, {"items", indicator_item_schema(true)}};
    return kiln_agent::Value(njson{{"type", "object"}, {"properties", {{"items", items}}}, {"required", {"items"}}});
}

// Checks that a discovery is running before it looks at the items, so a call from an ordinary chat
// gets that error even with an empty batch.
awaitable<std::string> ToolJobIndicatorDraft::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    // The run's request id is the key. The pair holds the discovery id first and the inspection
    // device id second, the order build_candidate takes them in.
    auto discovery = flow_->running_discover(run.req_id);
    if (!discovery) throw AiToolError::execution("not in an indicator discovery task; candidate indicators cannot be submitted");
    if (args.items.empty()) throw AiToolError::execution("this batch has no candidate indicators; submit at least one");
    std::vector<entity::job_discover_item::Model> rows;
    std::vector<std::string> names;
    // Names are copied aside because the rows are moved into the service before the reply is
    // written. An exception from a conversion leaves the loop with nothing saved.
    for (const auto& item : args.items) {
        rows.push_back(build_candidate(item, discovery->first, discovery->second));
        names.push_back(item.name);
    }
    std::size_t saved = 0;
    std::optional<std::string> failure;
    try {
        // The whole batch goes in one call, and the number in the reply is the count the service
        // returns.
        saved = co_await discovers_->add_candidates(std::move(rows));
    } catch (const std::exception& e) {
        failure = fmt::format("failed to save candidate indicators: {}", detailed(e));
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    // Inside this function the local name hides the text() schema helper above.
    std::string text = fmt::format("已提交 {} 条候选指标：{}。等运维在界面上确认采纳。", saved, fmt::join(names, "、"));
    // The same text is published to the run and returned to the agent.
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolJobIndicatorDraft::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// The manager receives a copy of this object. The copy works with the same services, because the
// members are shared pointers.
awaitable<void> ToolJobIndicatorDraft::start() {
    manager_->register_tool(std::make_shared<ToolJobIndicatorDraft>(*this));
    co_return;
}

// Needs the discovery flow besides the usual manager and service, since call asks it which
// discovery is running.
VELMORA_COMPONENT(ToolJobIndicatorDraft, 200, [](AppRegistry& app) {
    return std::make_shared<ToolJobIndicatorDraft>(app.require<ToolManager>(), app.require<FlowJobDiscover>(),
                                                   app.require<JobDiscoverService>());
});

}  // namespace velmora
