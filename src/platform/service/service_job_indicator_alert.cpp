#include "platform/service/service_job_indicator_alert.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(JobIndicatorAlertService, JobIndicatorAlertDao);
VELMORA_AI_CRUD_OVER(JobIndicatorAlertService, 35);

}  // namespace velmora
