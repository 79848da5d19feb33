// Entity of table `job_indicator`. Indicator definitions of the monitor; `arg` holds an IndicatorArg or null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"

namespace velmora::entity::job_indicator {

VELMORA_ENTITY(Model, "job_indicator",
    (std::string, id)
    (std::string, name)
    (std::int16_t, sort)
    (bool, enabled)
    (std::int16_t, protocol)
    (nlohmann::json, arg)
    (bool, is_default)
    (std::int16_t, parser_type)
    (std::string, parse_expr)
    (std::int16_t, display_unit)
    (bool, alert_enabled)
    (std::int16_t, alert_ai_on)
    (std::int16_t, alert_rule_op)
    (std::string, alert_threshold)
    (std::string, transform_expr)
    (std::int32_t, alert_sensitivity)
    (std::optional<std::string>, alert_ai_repair_message)
    (std::optional<double>, range_min)
    (std::optional<double>, range_max));

// Collector protocols of `protocol`.
enum class JobIndicatorProtocol : std::int16_t { Ssh = 1, Telnet = 2, Icmp = 3, Snmp = 4, Http = 5, Tcp = 6, TlsCert = 7 };
// The protocol of one of the names "ssh" .. "tls_cert", exactly as written.
std::optional<JobIndicatorProtocol> protocol_from_name(std::string_view name);

// Display units of `display_unit`; 0 is no unit and has no name.
enum class JobIndicatorDisplayUnit : std::int16_t { None = 0, Bytes = 1, Bitrate = 2, Millis = 3, Seconds = 4, Count = 5 };
std::optional<JobIndicatorDisplayUnit> display_unit_from_name(std::string_view name);

// What the assistant does when an alert fires; other codes act as Off.
enum class JobIndicatorAlertAiOn : std::int16_t { Off = 0, Analyze = 1, RepairConfirm = 2 };

// The argument template under which an argument was entered.
struct IndicatorArgTemplate {
    std::string id;
    std::int16_t arg_type = 0;
    std::string label_i18n;
    std::int16_t protocol = 0;
};
VELMORA_JSON(IndicatorArgTemplate, (id, arg_type, label_i18n, protocol))
VELMORA_JSON_OPTIONS(IndicatorArgTemplate, o) { o.camel_case().defaults({"protocol"}); }

// The content of `arg`.
struct IndicatorArg {
    std::string unit;
    std::string value;
    IndicatorArgTemplate arg_template;
};
VELMORA_JSON(IndicatorArg, (unit, value, arg_template))
VELMORA_JSON_OPTIONS(IndicatorArg, o) { o.rename("arg_template", "template"); }

// The one template of each collector, by protocol code.
const std::vector<IndicatorArgTemplate>& arg_templates();

// None for a JSON null `arg`; json::DecodeError when it is not an IndicatorArg.
std::optional<IndicatorArg> get_arg(const Model& row);

}  // namespace velmora::entity::job_indicator
