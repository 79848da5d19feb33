// Routes that bring devices in from other SSH clients' host lists.
#pragma once

#include <vector>

#include "app/control/control_component.hpp"
#include "core/api/device_records.hpp"
#include "platform/service/service_device_import.hpp"

namespace velmora {

class DeviceImportController : public Controller {
public:
    explicit DeviceImportController(std::shared_ptr<DeviceImportService> imports) : imports_(std::move(imports)) {}
    std::string_view name() const override { return "DeviceImportController"; }

    boost::asio::awaitable<ResultModel<std::vector<DeviceImportItem>>> preview(ReqDeviceImportPreview req) const {
        return result_of(imports_->preview(std::move(req)));
    }
    boost::asio::awaitable<ResultModel<RespDeviceImportApply>> apply(ReqDeviceImportApply req) const {
        return result_of(imports_->apply(std::move(req)));
    }

private:
    std::shared_ptr<DeviceImportService> imports_;
};

}  // namespace velmora
