// Entity of table `job_device_2_indicator`. One collection job: an indicator on a monitored device at its own period.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"
#include "core/entity/job_indicator.hpp"

namespace velmora::entity::job_device_2_indicator {

VELMORA_ENTITY(Model, "job_device_2_indicator",
    (std::string, id)
    (std::int64_t, interval_secs)
    (std::string, job_device_id)
    (std::string, job_indicator_id)
    (std::optional<::velmora::entity::job_indicator::Model>, job_indicator, Attached));

// Body of the route that saves an indicator together with its job.
struct ReqJobIndicator {
    std::int64_t interval_secs = 0;
    std::string job_device_id;
    ::velmora::entity::job_indicator::Model job_indicator;
};
VELMORA_JSON(ReqJobIndicator, (interval_secs, job_device_id, job_indicator))

}  // namespace velmora::entity::job_device_2_indicator
