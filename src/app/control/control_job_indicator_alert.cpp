#include "app/control/control_job_indicator_alert.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(JobIndicatorAlertController, JobIndicatorAlertService, "/job_indicator_alert", kAllCrudRoutes);

}  // namespace velmora
