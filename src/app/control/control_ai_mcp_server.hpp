// Controller of "/ai_mcp_server".
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_mcp_server.hpp"

namespace velmora {

class AiMcpServerController : public BaseControl<AiMcpServerService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiMcpServerController"; }
};

}  // namespace velmora
