// The words the indicator tools speak with the model ("ssh", "regex", "gte",
// "bytes") and the codes the monitoring tables store, both ways; the
// collection-arguments record built for a new indicator or candidate and
// patched for an update. Every failure is an `AiToolError` whose text the
// model reads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/job_indicator.hpp"

namespace velmora::indicator_fields {

std::optional<std::int16_t> protocol_code(std::string_view name);
std::optional<std::int16_t> parser_code(std::string_view name);
std::optional<std::int16_t> op_code(std::string_view name);
// 1..5 by name; "none" is not among them.
std::optional<std::int16_t> display_unit_code(std::string_view name);

std::optional<std::string_view> protocol_name(std::int64_t code);
std::optional<std::string_view> parser_name(std::int64_t code);
std::optional<std::string_view> op_name(std::int64_t code);
std::optional<std::string_view> display_unit_name(std::int64_t code);

// 2 for icmp, 3 for snmp, 1 for every other protocol.
std::int16_t arg_type_of(std::int16_t protocol);

// The codes an item converts to, its arguments record as a JSON value.
struct Converted {
    std::int16_t protocol = 0;
    std::int16_t parser_type = 0;
    std::int16_t alert_rule_op = 0;
    std::int16_t display_unit = 0;
    nlohmann::json arg;
};

// The fields that the create and draft items share.
struct ItemView {
    const std::string& name;
    const std::string& command;
    const std::string& protocol;
    const std::string& parser;
    const std::string& alert_op;
    const std::optional<std::string>& unit;
    const std::optional<std::string>& display_unit;
};

// The create conversion: a display unit must be one of the five names and an
// SNMP command must read as collection parameters.
Converted convert_for_create(const ItemView& item);
// The draft conversion: an absent, "none" or unknown display unit is 0; no SNMP check.
Converted convert_for_draft(const ItemView& item);

// The update patch; absent fields keep the stored value.
struct Patch {
    std::optional<std::string> name, command, protocol, parser, parse_expr, alert_op, alert_threshold, unit,
        display_unit, transform_expr;
    std::optional<double> range_min, range_max;
    std::optional<bool> enabled, alert_enabled;
};
entity::job_indicator::Model apply_patch(entity::job_indicator::Model row, const Patch& patch);

// The stored arguments of a row as the list and update read them.
entity::job_indicator::IndicatorArg stored_arg(const entity::job_indicator::Model& row);
// The same, moving the tree out of the row's `arg` (left null) instead of copying it.
entity::job_indicator::IndicatorArg taken_arg(entity::job_indicator::Model& row);

}  // namespace velmora::indicator_fields
