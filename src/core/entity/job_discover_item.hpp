// Entity of table `job_discover_item`. Candidate indicators of a discovery run: status 1 proposed, 2 accepted.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"

namespace velmora::entity::job_discover_item {

VELMORA_ENTITY(Model, "job_discover_item",
    (std::string, id)
    (std::string, name)
    (std::int16_t, status)
    (std::int16_t, protocol)
    (std::int64_t, timestamp)
    (nlohmann::json, arg)
    (std::int16_t, parser_type)
    (std::int16_t, display_unit)
    (std::int64_t, interval_secs)
    (std::string, parse_expr)
    (std::int16_t, alert_rule_op)
    (std::string, discover_id)
    (std::string, job_device_id)
    (std::optional<std::string>, reason)
    (std::string, transform_expr)
    (std::string, alert_threshold)
    (std::optional<double>, range_min)
    (std::optional<double>, range_max)
    (std::optional<std::string>, sample_value)
    (std::optional<std::string>, job_indicator_id));

}  // namespace velmora::entity::job_discover_item
