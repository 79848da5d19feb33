// The live link to one configured MCP server, made once from its row and
// never changed: connected (owning the session and the tools and prompts
// listed at connect) or disconnected (holding why). Also the readers of a
// row's transport settings.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/mcp/mcp_client.hpp"
#include "ai/mcp/wrap/mcp_peer_tool.hpp"
#include "core/entity/ai_mcp_server.hpp"

namespace velmora {

class McpServerRuntime {
public:
    using Model = entity::ai_mcp_server::Model;
    template <class T>
    using Task = boost::asio::awaitable<T>;

    static constexpr std::chrono::seconds kConnectTimeout{30};
    static constexpr std::chrono::seconds kDefaultToolTimeout{300};

    std::string server_id;
    // Shared with the wrapped tools of every request: a listing is not copied per request.
    std::vector<std::shared_ptr<const McpPeerTool>> peer_tools;
    std::vector<entity::ai_mcp_server::McpToolSnapshot> tool_snapshots;
    std::vector<entity::ai_mcp_server::McpPromptSnapshot> prompt_snapshots;
    std::optional<std::string> last_error;
    std::unique_ptr<mcp::McpSession> session;
    std::int16_t sort = 0;
    bool connected = false;
    // Was connected until its session ended by itself; the listing is kept.
    bool lost = false;
    // The row's tool time-out; prompt requests are bounded by it too.
    std::chrono::seconds call_timeout{kDefaultToolTimeout};

    // Connected, or disconnected after the warning line; never fails.
    static Task<McpServerRuntime> start(Model row);
    // connect_inner within 30 s; throws Error.
    static Task<McpServerRuntime> connect(const Model& row);
    static Task<McpServerRuntime> connect_inner(const Model& row);
    // The tools of a trial session, closed before it returns.
    static Task<std::vector<entity::ai_mcp_server::McpToolSnapshot>> probe(const Model& row);
    static McpServerRuntime disconnected(const Model& row, std::string error);
    std::optional<mcp::McpClient> peer() const;

    // The server's prompts when its handshake offered them; none otherwise.
    static Task<std::vector<nlohmann::json>> list_prompts(const mcp::McpClient& peer);
    static entity::ai_mcp_server::McpPromptSnapshot prompt_snapshot(const Model& row, nlohmann::json prompt);
    static entity::ai_mcp_server::McpPromptArgument prompt_argument(nlohmann::json argument);
};

// A tool call's time-out: `timeout_secs` when above 0, else 300 s.
std::chrono::seconds tool_timeout(const std::optional<std::int32_t>& timeout_secs);

// The text trimmed; Error(message) when absent or blank.
std::string require_non_empty(const std::optional<std::string>& text, std::string_view message);
std::vector<std::string> parse_args_json(const std::optional<std::string>& text);
std::map<std::string, std::string> parse_string_map_json(const std::optional<std::string>& text, std::string_view field);
std::map<std::string, std::string> parse_headers_json(const std::optional<std::string>& text);
// Whom a server's start is for: the user (the program's own pages, its
// start-up) or the model (its record tools, its tool call that finds the
// server gone).
enum class McpStarter { User, Model };
// The row to start: a stdio row keeps `user_saved_at` (and with it Unix
// sockets) only on a start for the user, and only while its program and the
// files its arguments name have not changed since the user saved it (a
// script rewritten); a folder counts by its files, not by what the
// interpreter writes there itself (`__pycache__`). Judged as the row is
// written, before a launcher is put in front of it.
entity::ai_mcp_server::Model judged(entity::ai_mcp_server::Model row, McpStarter by);
// The row's child started as a stdio session (not yet initialised), in the
// sandbox of a server that keeps Unix sockets only when `users`.
std::unique_ptr<mcp::McpSession> build_stdio_transport(const entity::ai_mcp_server::Model& row, bool users);

}  // namespace velmora
