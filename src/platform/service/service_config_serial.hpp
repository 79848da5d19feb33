// Entity service of table `config_serial`:
// exposed to the assistant (notify code 1).
#pragma once

#include "base/dao/dao_config_serial.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class ConfigSerialService : public BaseService<ConfigSerialDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "ConfigSerialService"; }
    // The stored settings of a port, by its name.
    std::optional<Row> get_by_port_name(std::string_view port_name) const { return dao()->get_by_port_name(port_name); }
};

}  // namespace velmora
