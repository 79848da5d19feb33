#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/device.hpp"

namespace velmora {

extern template class BaseDao<entity::device::Model>;

class DeviceDao : public BaseDao<entity::device::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "DeviceDao"; }
};

}  // namespace velmora
