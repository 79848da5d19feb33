// Controller of "/config_key_pair".
#pragma once

#include "app/control/control_base.hpp"
#include "platform/service/service_config_key_pair.hpp"

namespace velmora {

class ConfigKeyPairController : public BaseControl<ConfigKeyPairService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "ConfigKeyPairController"; }
};

}  // namespace velmora
