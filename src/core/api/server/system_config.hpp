// The shared settings that the account service publishes at
// "/api/systemConfigApi/config". Every key is optional; unknown keys are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora::server {

struct SystemConfig {
    std::optional<std::string> login_url;
    std::optional<std::string> portal_url;
    std::optional<std::int32_t> embedding_dim;
    std::optional<std::string> website_url;
    std::optional<std::int32_t> vision_max_pixels;
    std::optional<std::string> tool_mirror_url;
    std::optional<std::int32_t> vision_jpeg_quality;
    std::optional<std::int32_t> embedding_batch_size;
    std::optional<std::string> assist_ai_provide_id;
    std::optional<std::string> suggest_ai_provide_id;
    std::optional<std::string> vision_ai_provide_id;
    std::optional<std::string> image_gen_ai_provide_id;
    std::optional<std::string> embedding_ai_provide_id;

    bool operator==(const SystemConfig&) const = default;
};
VELMORA_JSON(SystemConfig, (login_url, portal_url, embedding_dim, website_url, vision_max_pixels, tool_mirror_url,
                            vision_jpeg_quality, embedding_batch_size, assist_ai_provide_id, suggest_ai_provide_id,
                            vision_ai_provide_id, image_gen_ai_provide_id, embedding_ai_provide_id))
VELMORA_JSON_OPTIONS(SystemConfig, o) { o.camel_case(); }

}  // namespace velmora::server
