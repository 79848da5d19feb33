#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/port_forward.hpp"

namespace velmora {

extern template class BaseDao<entity::port_forward::Model>;

class PortForwardDao : public BaseDao<entity::port_forward::Model> {
public:
    using BaseDao::BaseDao;

    // Every cached rule of the device, in no particular order.
    std::vector<Row> get_by_device_id(std::string_view device_id) const {
        return filter_cached([&](const Model& r) { return r.device_id == device_id; });
    }
};

}  // namespace velmora
