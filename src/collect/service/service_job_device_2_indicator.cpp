#include "collect/service/service_job_device_2_indicator.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<JobDevice2IndicatorService, 11>;

VELMORA_SERVICE_COMPONENT(JobDevice2IndicatorService, JobDevice2IndicatorDao);
VELMORA_SYNC_PARTICIPANT(JobDevice2IndicatorService);
VELMORA_AI_CRUD_OVER(JobDevice2IndicatorService, 9);

}  // namespace velmora
