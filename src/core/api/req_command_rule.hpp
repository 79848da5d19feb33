// Body of "/command_rule/create": a rule as the user typed it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora {

struct ReqCreateCommandRule {
    std::string pattern;  // words at white space, alternatives at "|"
    std::int16_t decision = 0;
    std::optional<std::string> device_id;
    std::optional<std::string> justification;
};
VELMORA_JSON(ReqCreateCommandRule, (pattern, decision, device_id, justification))
VELMORA_JSON_OPTIONS(ReqCreateCommandRule, o) { o.camel_case(); }

}  // namespace velmora
