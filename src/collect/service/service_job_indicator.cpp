#include "collect/service/service_job_indicator.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<JobIndicatorService, 10>;

VELMORA_SERVICE_COMPONENT(JobIndicatorService, JobIndicatorDao);
VELMORA_SYNC_PARTICIPANT(JobIndicatorService);
VELMORA_AI_CRUD_OVER(JobIndicatorService, 10);

}  // namespace velmora
