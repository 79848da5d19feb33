#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/job_device.hpp"

namespace velmora {

extern template class BaseDao<entity::job_device::Model>;

class JobDeviceDao : public BaseDao<entity::job_device::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
