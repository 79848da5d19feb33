// Entity of table `command_rule`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"

namespace velmora::entity::command_rule {

VELMORA_ENTITY(Model, "command_rule",
    (std::string, id, Missing)
    (std::string, pattern)
    (std::int16_t, decision)
    (std::string, device_id)
    (std::int64_t, created_at)
    (std::string, justification));

// The rule's pattern as positions of lowercase alternatives; none when the
// pattern is not a non-empty JSON array of strings and string arrays.
std::optional<std::vector<std::vector<std::string>>> pattern_tokens(const Model& rule);

}  // namespace velmora::entity::command_rule
