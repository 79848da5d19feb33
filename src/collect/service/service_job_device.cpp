#include "collect/service/service_job_device.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"

namespace velmora {

template class SyncParticipant<JobDeviceService, 9>;

VELMORA_SERVICE_COMPONENT(JobDeviceService, JobDeviceDao);
VELMORA_SYNC_PARTICIPANT(JobDeviceService);
VELMORA_AI_CRUD_OVER(JobDeviceService, 9);

}  // namespace velmora
