// Built-in knowledge of well-known models per provider kind: context windows,
// image support and the request parameters that switch thinking off.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/ai_provide.hpp"

namespace velmora::provide_template {

using entity::ai_provide::AiProviderType;

struct RespAiModelInfo {
    std::string name;
    std::int32_t max_token = 0;
    bool vision = false;
    std::optional<nlohmann::json> no_thinking;
};

struct RespAiProviderInfo {
    std::string name;
    std::int16_t provide_id = 0;
    std::vector<RespAiModelInfo> models;
    std::optional<std::string> default_url;
};

// Keys in field order; "no_thinking" left out when absent, "default_url" null when absent.
nlohmann::ordered_json to_json(const RespAiModelInfo& m);
nlohmann::ordered_json to_json(const RespAiProviderInfo& p);

// The kind of a provider code: 0-8 and 20; none for every other code.
std::optional<AiProviderType> kind_of(std::optional<std::int16_t> code);
// The variant name ("OpenAi", "Qwen", ...).
std::string_view debug_name(AiProviderType kind);

std::vector<RespAiModelInfo> template_models(AiProviderType kind);
nlohmann::json thinking_disabled();
// Exact, case-sensitive name match; the first template wins.
std::optional<std::int32_t> resolve_max_token(AiProviderType kind, std::string_view model);
std::optional<nlohmann::json> resolve_no_thinking(AiProviderType kind, std::string_view model);
RespAiProviderInfo build_one(AiProviderType kind);

// Every kind in code order (0-8, then 20).
const std::vector<AiProviderType>& all_kinds();

}  // namespace velmora::provide_template
