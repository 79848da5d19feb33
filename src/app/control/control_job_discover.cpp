#include "app/control/control_job_discover.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(JobDiscoverController, JobDiscoverService, "/job_discover", kAllCrudRoutes);

}  // namespace velmora
