// Entity of table `ai_mcp_server`. Tool servers of the assistant; `env`, `args` and `headers` hold JSON as text.
// `user_saved_at` is when the user last saved the row through the program's
// own pages (milliseconds of the coarse real-time clock, the files' clock);
// none once the assistant made it or changed what it runs.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"

namespace velmora::entity::ai_mcp_server {

VELMORA_ENTITY(Model, "ai_mcp_server",
    (std::string, id)
    (std::int16_t, sort)
    (std::string, name, NullDefault)
    (bool, enabled)
    (std::int16_t, transport)
    (std::optional<std::string>, env, Secret)
    (std::optional<std::string>, url)
    (std::optional<std::string>, args)
    (std::optional<std::string>, headers, Secret)
    (std::optional<std::string>, command)
    (std::optional<std::int32_t>, timeout_secs)
    (std::optional<std::int64_t>, user_saved_at));

// What a connected server offers (written only, never read back).
struct McpPromptArgument {
    std::string name;
    bool required = false;
    std::string description;
};
VELMORA_JSON(McpPromptArgument, (name, required, description))

struct McpToolSnapshot {
    std::string name;
    std::string server_id;
    std::string server_name;
    std::string description;
    nlohmann::json schema;
};
VELMORA_JSON(McpToolSnapshot, (name, server_id, server_name, description, schema))

struct McpPromptSnapshot {
    std::string name;
    std::string server_id;
    std::string server_name;
    std::string description;
    std::vector<McpPromptArgument> arguments;
};
VELMORA_JSON(McpPromptSnapshot, (name, server_id, server_name, description, arguments))

}  // namespace velmora::entity::ai_mcp_server
