// Records of data the system does not own: the MCP market entries of the
// account service, the install body, and the provider templates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace velmora {

// runtime: 0 npm package, 1 Python package, 2 local command, 3 HTTP server.
struct McpMarketItem {
    std::string id;
    std::int32_t sort = 0;
    bool enabled = false;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::optional<std::string> category;
    std::int32_t runtime = 0;
    std::optional<std::string> pkg;
    std::optional<std::string> args;      // text of a JSON array of strings
    std::optional<std::string> env_keys;  // text of a JSON array of McpMarketEnvKey
    std::optional<std::string> url;
    std::optional<std::string> homepage;
    std::int64_t update_time = 0;
    bool operator==(const McpMarketItem&) const = default;
};
VELMORA_JSON(McpMarketItem, (id, sort, enabled, name, title, description, icon, category, runtime, pkg, args,
                             env_keys, url, homepage, update_time))
VELMORA_JSON_OPTIONS(McpMarketItem, o) { o.camel_case().defaults({"sort", "enabled", "update_time"}); }

// One environment variable (for runtime 3, one HTTP header) an entry asks for.
struct McpMarketEnvKey {
    std::string key;
    std::optional<std::string> label;
    bool required = false;
    std::optional<std::string> placeholder;
    bool operator==(const McpMarketEnvKey&) const = default;
};
VELMORA_JSON(McpMarketEnvKey, (key, label, required, placeholder))
VELMORA_JSON_OPTIONS(McpMarketEnvKey, o) { o.defaults({"required"}); }

struct ReqMcpMarketInstall {
    std::string market_id;
    std::map<std::string, std::string> env;
    bool operator==(const ReqMcpMarketInstall&) const = default;
};
VELMORA_JSON(ReqMcpMarketInstall, (market_id, env))
VELMORA_JSON_OPTIONS(ReqMcpMarketInstall, o) { o.camel_case().defaults({"env"}); }

struct RespAiModelInfo {
    std::string name;
    std::uint32_t max_token = 0;
    bool vision = false;
    std::optional<json::Value> no_thinking;  // request parameters that switch thinking off
    bool operator==(const RespAiModelInfo&) const = default;
};
VELMORA_JSON(RespAiModelInfo, (name, max_token, vision, no_thinking))
VELMORA_JSON_OPTIONS(RespAiModelInfo, o) { o.omit_none({"no_thinking"}); }

struct RespAiProviderInfo {
    std::string name;
    std::int16_t provide_id = 0;
    std::vector<RespAiModelInfo> models;
    std::optional<std::string> default_url;
    bool operator==(const RespAiProviderInfo&) const = default;
};
VELMORA_JSON(RespAiProviderInfo, (name, provide_id, models, default_url))

}  // namespace velmora
