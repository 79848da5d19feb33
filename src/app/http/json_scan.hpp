// The top-level elements of a JSON array, checked in one pass as strictly as
// a full parse checks them, without building the values.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace velmora::http {

// Each element's raw text; nullopt when `text` is not one valid JSON array.
std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text);

}  // namespace velmora::http
