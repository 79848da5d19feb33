#include "base/dao/dao_job_device.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_device::Model>;
VELMORA_DAO_COMPONENT(JobDeviceDao, 120);

}  // namespace velmora
