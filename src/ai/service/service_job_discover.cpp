#include "ai/service/service_job_discover.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(JobDiscoverService, JobDiscoverDao);
VELMORA_AI_CRUD_OVER(JobDiscoverService, 25);

}  // namespace velmora
