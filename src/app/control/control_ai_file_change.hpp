// Controller of "/ai_file_change".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_file_change.hpp"

namespace velmora {

class AiFileChangeController : public BaseControl<AiFileChangeService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiFileChangeController"; }
};

}  // namespace velmora
