// Entity of table `ai_provide`. The assistant's model endpoints; the fields after `vision` come only with the account service's model list and are never stored.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entity/entity.hpp"

namespace velmora::entity::ai_provide {

VELMORA_ENTITY(Model, "ai_provide",
    (std::string, id)
    (std::string, url)
    (std::string, model)
    (std::optional<std::string>, key, Secret)
    (std::optional<std::int16_t>, provider)
    (std::optional<std::uint32_t>, max_token)
    (bool, vision, DbDefault("0") | Missing)
    (std::int8_t, source, Memory | Missing)
    (std::int16_t, kind, Memory | Missing)
    (bool, hidden, Memory | Missing)
    (std::optional<nlohmann::json>, params, Memory)
    (std::optional<double>, input_billing_rate, Memory)
    (std::optional<double>, output_billing_rate, Memory)
    (std::optional<nlohmann::json>, thinking_levels, Memory));

// Provider codes of `provider`; any other code names no provider.
enum class AiProviderType : std::int16_t {
    OpenAi = 0, Anthropic = 1, DeepSeek = 2, Ollama = 3, OpenRouter = 4,
    Moonshot = 5, Qwen = 6, Zhipu = 7, Xai = 8, Custom = 20,
};

// The request parameters of a thinking level of the model; without a level
// (or with an empty one) the model's default level. None for any other shape.
std::optional<nlohmann::json> thinking_level_params(const Model& row, std::optional<std::string_view> level);

}  // namespace velmora::entity::ai_provide
