// Routes of the serial terminal: the machine's ports and the stored line
// settings of each port, one row per port name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/control/control_component.hpp"
#include "core/api/terminal_records.hpp"
#include "platform/service/service_config_serial.hpp"

namespace velmora {

class SerialController : public Controller {
public:
    using Model = entity::config_serial::Model;

    explicit SerialController(std::shared_ptr<ConfigSerialService> configs) : configs_(std::move(configs)) {}
    std::string_view name() const override { return "SerialController"; }

    boost::asio::awaitable<ResultModel<std::vector<std::string>>> ports() const;
    ResultModel<std::optional<Model>> config_get(const ReqSerialConfig& req) const;
    // Insert or update keyed by the port name: the stored row keeps its id.
    boost::asio::awaitable<ResultModel<Model>> config_save(Model row) const;

private:
    std::shared_ptr<ConfigSerialService> configs_;
};

}  // namespace velmora
