// Ids and wire names of the assistant's built-in tools.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

struct AiToolId {
    // What `from_name` gives for a name that is no built-in tool.
    static constexpr std::int16_t kNotBuiltIn = 5;

    // The wire name of a member id; empty for any other value.
    static std::string_view as_str(std::int16_t id) noexcept;
    // Exact, case-sensitive; kNotBuiltIn for anything else.
    static std::int16_t from_name(std::string_view name) noexcept;
};

}  // namespace velmora
