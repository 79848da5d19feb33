// Entity of table `job_indicator_alert`. Alert episodes of one indicator on one monitored device.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"
#include "core/entity/job_indicator.hpp"

namespace velmora::entity::job_indicator_alert {

VELMORA_ENTITY(Model, "job_indicator_alert",
    (std::string, id)
    (std::int16_t, status)
    (std::int64_t, alert_at)
    (std::int16_t, alert_rule_op)
    (std::string, alert_value)
    (std::optional<std::int16_t>, fire_type)
    (std::string, job_device_id)
    (std::string, alert_threshold)
    (std::string, job_indicator_id)
    (std::optional<std::int64_t>, resolved_at)
    (std::optional<std::string>, ai_summary)
    (std::optional<std::string>, ai_chat_id)
    (std::optional<std::int16_t>, resolved_type)
    (std::optional<std::string>, resolved_value)
    (nlohmann::json, job_indicator_value)
    (std::optional<::velmora::entity::job_indicator::Model>, job_indicator, Attached));

// One collected sample; the one that fired an alert is kept in `job_indicator_value`.
struct JobIndicatorValue {
    std::string id;
    bool success = false;
    std::int64_t updated_at = 0;
    std::optional<std::string> value;
    std::optional<std::string> error;
    std::string job_device_id;
    std::string job_indicator_id;
    bool operator==(const JobIndicatorValue&) const = default;
};
VELMORA_JSON(JobIndicatorValue, (id, success, updated_at, value, error, job_device_id, job_indicator_id))

// None for a JSON null; json::DecodeError for a stored value of another shape.
std::optional<JobIndicatorValue> get_job_indicator_value(const Model& row);
void set_job_indicator_value(Model& row, const std::optional<JobIndicatorValue>& sample);

}  // namespace velmora::entity::job_indicator_alert
