#include "ai/tools/discover/indicator_fields.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "collect/collector/impl/collector_snmp.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace velmora::indicator_fields {
namespace {

using Names = std::array<std::string_view, 8>;

// Index = code; an empty name marks a code that has none.
constexpr Names kProtocols = {"", "ssh", "telnet", "icmp", "snmp", "http", "tcp", "tls_cert"};
constexpr Names kParsers = {"", "exit_code", "regex", "json_path", "", "", "", ""};
constexpr Names kOps = {"", "gt", "gte", "lt", "lte", "eq", "", ""};
constexpr Names kUnits = {"", "bytes", "bitrate", "millis", "seconds", "count", "", ""};

std::optional<std::int16_t> code_of(const Names& names, std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (std::size_t i = 1; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::int16_t>(i);
    return std::nullopt;
}

std::optional<std::string_view> name_of(const Names& names, std::int64_t code) {
    if (code < 1 || code >= static_cast<std::int64_t>(names.size()) || names[code].empty()) return std::nullopt;
    return names[code];
}

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

nlohmann::json arg_json(const std::string& unit, const std::string& value, std::int16_t protocol, std::string id,
                        std::string label) {
    return {{"template",
             {{"argType", arg_type_of(protocol)}, {"id", std::move(id)}, {"labelI18n", std::move(label)}, {"protocol", protocol}}},
            {"unit", unit},
            {"value", value}};
}

// Steps shared by both conversions: protocol, parser, comparison.
Converted common_codes(const ItemView& item) {
    Converted c;
    auto protocol = protocol_code(item.protocol);
    if (!protocol) fail(fmt::format("unknown collection protocol: {}", item.protocol));
    auto parser = parser_code(item.parser);
    if (!parser) fail(fmt::format("unknown parser type: {}", item.parser));
    auto op = op_code(item.alert_op);
    if (!op) fail(fmt::format("unknown alert comparison operator: {}", item.alert_op));
    c.protocol = *protocol;
    c.parser_type = *parser;
    c.alert_rule_op = *op;
    return c;
}

}  // namespace

std::optional<std::int16_t> protocol_code(std::string_view name) { return code_of(kProtocols, name); }
std::optional<std::int16_t> parser_code(std::string_view name) { return code_of(kParsers, name); }
std::optional<std::int16_t> op_code(std::string_view name) { return code_of(kOps, name); }
std::optional<std::int16_t> display_unit_code(std::string_view name) { return code_of(kUnits, name); }

std::optional<std::string_view> protocol_name(std::int64_t code) { return name_of(kProtocols, code); }
std::optional<std::string_view> parser_name(std::int64_t code) { return name_of(kParsers, code); }
std::optional<std::string_view> op_name(std::int64_t code) { return name_of(kOps, code); }
std::optional<std::string_view> display_unit_name(std::int64_t code) { return name_of(kUnits, code); }

std::int16_t arg_type_of(std::int16_t protocol) {
    if (protocol == 3) return 2;
    if (protocol == 4) return 3;
    return 1;
}

Converted convert_for_create(const ItemView& item) {
    Converted c = common_codes(item);
    if (item.display_unit) {
        auto unit = display_unit_code(*item.display_unit);
        if (!unit) fail(fmt::format("unknown display unit: {}", *item.display_unit));
        c.display_unit = *unit;
    }
    if (c.protocol == 4) {
        try {
            (void)SnmpIndicatorSpec::decode(item.command);
        } catch (const std::exception& e) {
            fail(fmt::format("SNMP collection parameters of indicator \"{}\" are not valid JSON (requires op/oids, "
                             "optional reduce/rate): {}",
                             item.name, detailed(e)));
        }
    }
    c.arg = arg_json(item.unit.value_or(""), item.command, c.protocol, "", "");
    return c;
}

Converted convert_for_draft(const ItemView& item) {
    Converted c = common_codes(item);
    if (item.display_unit) c.display_unit = display_unit_code(*item.display_unit).value_or(0);
    c.arg = arg_json(item.unit.value_or(""), item.command, c.protocol, "", "");
    return c;
}

namespace {

// A row's `arg` (null for none) as its IndicatorArg.
entity::job_indicator::IndicatorArg arg_of(const std::string& name, const json::Value& arg) {
    if (arg.is_null()) fail(fmt::format("indicator {} has no collection arguments", name));
    std::optional<entity::job_indicator::IndicatorArg> decoded;
    std::optional<std::string> failure;
    try {
        decoded = json::from_value<entity::job_indicator::IndicatorArg>(arg);
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) fail(fmt::format("failed to parse arguments of indicator {}: {}", name, *failure));
    return std::move(*decoded);
}

}  // namespace

entity::job_indicator::IndicatorArg stored_arg(const entity::job_indicator::Model& row) {
    return arg_of(row.name, json::Value(row.arg));
}

entity::job_indicator::IndicatorArg taken_arg(entity::job_indicator::Model& row) {
    return arg_of(row.name, json::Value(std::move(row.arg)));
}

entity::job_indicator::Model apply_patch(entity::job_indicator::Model row, const Patch& p) {
    if (p.name) row.name = *p.name;
    if (p.protocol) {
        auto code = protocol_code(*p.protocol);
        if (!code) fail(fmt::format("unknown collection protocol: {}", *p.protocol));
        row.protocol = *code;
    }
    if (p.parser) {
        auto code = parser_code(*p.parser);
        if (!code) fail(fmt::format("unknown parser type: {}", *p.parser));
        row.parser_type = *code;
    }
    if (p.parse_expr) row.parse_expr = *p.parse_expr;
    if (p.alert_op) {
        auto code = op_code(*p.alert_op);
        if (!code) fail(fmt::format("unknown alert comparison operator: {}", *p.alert_op));
        row.alert_rule_op = *code;
    }
    if (p.alert_threshold) row.alert_threshold = *p.alert_threshold;
    if (p.display_unit) {
        auto code = *p.display_unit == "none" ? std::optional<std::int16_t>(0) : display_unit_code(*p.display_unit);
        if (!code) fail(fmt::format("unknown display unit: {}", *p.display_unit));
        row.display_unit = *code;
    }
    if (p.transform_expr) row.transform_expr = *p.transform_expr;
    if (p.range_min) row.range_min = p.range_min;
    if (p.range_max) row.range_max = p.range_max;
    if (p.enabled) row.enabled = *p.enabled;
    if (p.alert_enabled) row.alert_enabled = *p.alert_enabled;
    auto arg = stored_arg(row);
    if (p.command) arg.value = *p.command;
    if (p.unit) arg.unit = *p.unit;
    row.arg = arg_json(arg.unit, arg.value, row.protocol, std::move(arg.arg_template.id),
                       std::move(arg.arg_template.label_i18n));
    return row;
}

}  // namespace velmora::indicator_fields
