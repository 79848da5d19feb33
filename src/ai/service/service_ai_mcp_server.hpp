// Entity service of table `ai_mcp_server`:
// cloud-sync participant of type 13 and exposed to the assistant (notify code 13).
#pragma once

#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class AiMcpServerService : public BaseService<AiMcpServerDao>,
                           public SyncParticipant<AiMcpServerService, 13> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiMcpServerService"; }
};

}  // namespace velmora
