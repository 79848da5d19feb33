#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/config_serial.hpp"

namespace velmora {

extern template class BaseDao<entity::config_serial::Model>;

class ConfigSerialDao : public BaseDao<entity::config_serial::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "ConfigSerialDao"; }
    std::optional<Row> get_by_port_name(std::string_view port_name) const {
        return find_cached([&](const Model& r) { return r.port_name == port_name; });
    }
};

}  // namespace velmora
