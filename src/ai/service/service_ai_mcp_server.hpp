// Entity service of table `ai_mcp_server`:
// cloud-sync participant of type 13 and exposed to the assistant (notify code 13).
// It checks and saves server rows and then has the pool follow the table,
// tries a row without saving it, and installs servers from the account
// service's market of ready-made ones.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/mcp/mcp_client_pool.hpp"
#include "ai/mcp/mcp_command_resolver.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/api/ai_records.hpp"
#include "core/api/server/market_records.hpp"
#include "platform/service/unique_row_service.hpp"

namespace velmora {

class AsyncMutex;

class AiMcpServerService : public UniqueRowService<AiMcpServerDao>,
                           public SyncParticipant<AiMcpServerService, 13> {
public:
    using ToolSnapshot = entity::ai_mcp_server::McpToolSnapshot;
    using PromptSnapshot = entity::ai_mcp_server::McpPromptSnapshot;

    AiMcpServerService(std::shared_ptr<AiMcpServerDao> dao, std::shared_ptr<const McpCommandResolver> resolver,
                       std::shared_ptr<const McpClientPool> pool);
    std::string_view name() const override { return "AiMcpServerService"; }

    // Trims the row and checks it; throws the business error of the first
    // fault (name, command, url, transport, args, env and headers, time-out).
    static void normalize_server(Model& row);
    // The row as the user saves it through the program's own pages: what it
    // runs is the user's as of now (McpServerRuntime::user_made).
    static Model saved_by_user(Model row);
    // A row the assistant wrote through its record tools: none of it is the user's.
    static void written_by_assistant(Model& row) { row.user_saved_at.reset(); }

    // Checked (a name in use is 40093 naming its row), written, then the
    // servers of changed rows restarted; the saved row once its own server is
    // connected or failed. The starts are `by`'s.
    Task<Row> create_server(Model row, McpStarter by) const;
    Task<Row> update_server(Model row, McpStarter by) const;
    // The row deleted (a missing one is no error), its server stopped, the pool resynced.
    Task<void> delete_server(std::string id, McpStarter by) const;
    // The tools of the checked row's server, from a trial session; nothing saved or started.
    Task<std::vector<ToolSnapshot>> probe(Model row) const;

    // Every stored row with its server's live state, by `sort` (stable).
    Task<std::vector<RespAiMcpServerRuntime>> list_runtime() const;
    // Restarts one server for the user; its row and new state, or the reason it did not connect.
    Task<RespAiMcpServerRuntime> reconnect(std::string id) const;
    std::vector<ToolSnapshot> list_tools(const std::string& id) const { return pool_->list_snapshots(id); }
    std::vector<PromptSnapshot> list_prompts() const { return pool_->list_prompts(); }
    std::vector<ToolSnapshot> list_connected_tools() const { return pool_->list_tools(); }

    // The market entries as the account service lists them; its errors unchanged.
    static Task<std::vector<McpMarketItem>> fetch_market();
    // A new, unsaved server row for a market entry. `values` are the user's
    // entries by variable name: the environment of a local server, the HTTP
    // headers of a remote one. `sort` is the row's place in the list.
    static Model build_from_market(const McpMarketItem& item, std::map<std::string, std::string> values,
                                   std::int16_t sort);
    // One entry saved as a new row after the last one and started; a second
    // install of a stored name is refused. Installs run one at a time.
    Task<Row> install_from_market(std::string market_id, std::map<std::string, std::string> values) const;

protected:
    // Another row of the same name (byte for byte) refuses the write with
    // 40093, whose message is that row's id.
    bool same_key(const Model& a, const Model& b) const override { return a.name == b.name; }
    std::string lock_key(const Model& row) const override { return row.name; }

private:
    RespAiMcpServerRuntime runtime_of(Model row) const;
    Task<Row> save(Model row, bool is_new, McpStarter by) const;

    std::shared_ptr<const McpCommandResolver> resolver_;
    std::shared_ptr<const McpClientPool> pool_;
    std::shared_ptr<AsyncMutex> installs_;
};

}  // namespace velmora
