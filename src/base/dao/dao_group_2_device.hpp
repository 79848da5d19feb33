#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/group_2_device.hpp"

namespace velmora {

extern template class BaseDao<entity::group_2_device::Model>;

class Group2DeviceDao : public BaseDao<entity::group_2_device::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
