// Controller of "/ai_provide".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_provide.hpp"

namespace velmora {

class AiProvideController : public BaseControl<AiProvideService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiProvideController"; }

    Task<ResultModel<std::vector<Row>>> refresh() const { return result_of(get_service().refresh_cloud()); }
    // Envelope texts: the templates keep their field order.
    std::string list_template_provider_info() const;
    std::string get_template_provider_info(std::int16_t code) const;
};

}  // namespace velmora
