// Controller of "/ai_mcp_server": the generic select, select_all and
// insert_batch, the live state of every server and the reconnect of one.
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_mcp_server.hpp"

namespace velmora {

class AiMcpServerController : public BaseControl<AiMcpServerService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiMcpServerController"; }

    Task<ResultModel<std::vector<RespAiMcpServerRuntime>>> list_runtime() const;
    Task<ResultModel<RespAiMcpServerRuntime>> reconnect(std::string id) const;
};

}  // namespace velmora
