#include "app/control/control_job_device.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(JobDeviceController, JobDeviceService, "/job_device", kSelect | kSelectAll | kInsert | kInsertBatch | kUpdate);

}  // namespace velmora
