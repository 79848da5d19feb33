// The turn's messages for referenced MCP servers and prompts: one
// "[Referenced MCP Servers]" message naming each server with its tools, and
// the messages each referenced prompt expands to (prompts/get), in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/ai_mcp_server.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora {

class McpClientPool;

namespace chat_reference_inject {

inline constexpr std::string_view kServersHeader = "[Referenced MCP Servers]";

// None when no server is referenced. Throws "referenced mcp server is not
// connected or has no tools: {}" for the first one the pool lists no tool of.
std::optional<std::string> build_referenced_mcp_servers_message(std::string_view text, const McpClientPool& pool);

// Every referenced prompt's messages, prompts fetched one after another in
// token order; the first failure throws and nothing is returned.
boost::asio::awaitable<std::vector<kiln_core::Message>> build_referenced_prompt_messages(std::string text,
                                                                                        const McpClientPool& pool);

// The tail's words given to the declared arguments in order; none for an
// empty tail or a prompt without arguments.
std::optional<nlohmann::json> build_prompt_arguments(const entity::ai_mcp_server::McpPromptSnapshot& prompt,
                                                     std::string_view tail);

// A text, or an embedded text resource, as a user or assistant message;
// throws for images, binary resources and resource links.
kiln_core::Message convert_prompt_message(const std::string& prompt_id, nlohmann::json message);

}  // namespace chat_reference_inject
}  // namespace velmora
