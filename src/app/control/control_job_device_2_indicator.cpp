#include "app/control/control_job_device_2_indicator.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(JobDevice2IndicatorController, JobDevice2IndicatorService, "/job_device_2_indicator", kAllCrudRoutes);

}  // namespace velmora
