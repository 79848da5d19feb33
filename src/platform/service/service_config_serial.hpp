// Entity service of table `config_serial`: one profile per serial port name.
#pragma once

#include "base/dao/dao_config_serial.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class ConfigSerialService : public UniqueRowService<ConfigSerialDao> {
public:
    using UniqueRowService::UniqueRowService;
    std::string_view name() const override { return "ConfigSerialService"; }

    // The cached profile of a port (exact name), or none.
    std::optional<Row> get_by_port_name(std::string_view port_name) const {
        return dao()->get_by_port_name(port_name);
    }

protected:
    bool same_key(const Model& a, const Model& b) const override { return a.port_name == b.port_name; }
    std::string lock_key(const Model& row) const override { return row.port_name; }
};

}  // namespace velmora
