// Entity service of table `ai_mcp_server`:
// cloud-sync participant of type 13 and exposed to the assistant (notify code 13).
// It also reads the account service's market of ready-made servers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ai/mcp/mcp_client_pool.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/api/ai_records.hpp"
#include "core/api/server/market_records.hpp"

namespace velmora {

class AiMcpServerService : public BaseService<AiMcpServerDao>,
                           public SyncParticipant<AiMcpServerService, 13> {
public:
    AiMcpServerService(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpClientPool> pool)
        : BaseService(std::move(dao)), pool_(std::move(pool)) {}
    std::string_view name() const override { return "AiMcpServerService"; }

    // Every stored row with its server's live state, by `sort` (stable).
    Task<std::vector<RespAiMcpServerRuntime>> list_runtime() const;
    // Restarts one server; its row and new state, or the reason it did not connect.
    Task<RespAiMcpServerRuntime> reconnect(std::string id) const;

    // The market entries as the account service lists them; its errors unchanged.
    static Task<std::vector<McpMarketItem>> fetch_market();
    // A new, unsaved server row for a market entry. `values` are the user's
    // entries by variable name: the environment of a local server, the HTTP
    // headers of a remote one. `sort` is the row's place in the list.
    static Model build_from_market(const McpMarketItem& item, std::map<std::string, std::string> values,
                                   std::int16_t sort);

private:
    RespAiMcpServerRuntime runtime_of(Model row) const;

    std::shared_ptr<const McpClientPool> pool_;
};

}  // namespace velmora
