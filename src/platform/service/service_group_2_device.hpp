// Entity service of table `group_2_device`.
#pragma once

#include "base/dao/dao_group_2_device.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class Group2DeviceService : public BaseService<Group2DeviceDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "Group2DeviceService"; }
};

}  // namespace velmora
