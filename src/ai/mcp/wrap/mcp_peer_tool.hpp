// One tool as an MCP server listed it, its call time-out and a handle on
// the server's session; made by the server runtime, cloned for every call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/mcp/mcp_client.hpp"
#include "core/json/value.hpp"

namespace velmora {

struct McpPeerTool {
    nlohmann::json tool;
    std::chrono::seconds timeout{300};
    mcp::McpClient peer;
    // Read once at listing: every request's copy of the tool shares it.
    std::shared_ptr<const json::Value> schema = schema_of(tool);

    // The tool's listed name; empty when the listing gave none.
    std::string name() const;
    // Its "inputSchema" object, or {} when it lists none.
    static std::shared_ptr<const json::Value> schema_of(const nlohmann::json& tool);

    // The server's answer to one call as the model's text. Throws
    // AiToolError (execution) with the failure's text: a time-out, a client
    // failure, a result flagged `isError`.
    boost::asio::awaitable<std::string> invoke(std::string arguments) const;

    // None for blank text or JSON null, else the object; throws AiToolError.
    static std::optional<nlohmann::json> parse_arguments(std::string_view text);
    // The result's text parts joined by line feeds, else its structured
    // content as compact JSON, else empty; throws AiToolError when that JSON cannot be written.
    static std::string present(const nlohmann::json& result);
};

}  // namespace velmora
