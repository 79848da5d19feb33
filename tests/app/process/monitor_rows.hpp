// Rows of the monitoring routes as the process tests and the benchmarks send them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace velmora::test {

// A TCP port indicator.
inline nlohmann::json tcp_indicator(const std::string& name, std::uint16_t port, bool enabled = true) {
    return {{"id", ""}, {"name", name}, {"sort", 0}, {"enabled", enabled}, {"protocol", 6},
            {"arg", {{"unit", "ms"}, {"value", std::to_string(port)},
                     {"template", {{"id", "tcp-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tcp.port"},
                                   {"protocol", 6}}}}},
            {"is_default", false}, {"parser_type", 1}, {"parse_expr", ""}, {"display_unit", 3},
            {"alert_enabled", false}, {"alert_ai_on", 0}, {"alert_rule_op", 0}, {"alert_threshold", ""},
            {"transform_expr", ""}, {"alert_sensitivity", 1}};
}

}  // namespace velmora::test
