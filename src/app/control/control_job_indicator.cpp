#include "app/control/control_job_indicator.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(JobIndicatorController, JobIndicatorService, "/job_indicator", kAllCrudRoutes);

}  // namespace velmora
