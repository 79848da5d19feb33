// Controller of "/config": the generic routes over the settings row, and the
// section saves, each of which changes one group of columns of the row.
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

class ConfigController : public BaseControl<ConfigService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "ConfigController"; }

    // One section save (`Req` is one of the ReqSave* records): data null on
    // success, 40024 without a settings row.
    template <class Req>
    Task<ResultModel<>> save(Req req) const {
        return result_of(get_service().save(std::move(req)));
    }
};

}  // namespace velmora
