// Tolerant reading of JSON fragments in model replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::json_util {

// The complete strings of the JSON string array that follows the first key
// found (keys tried in order), even when the array is cut off, as in a reply
// that is still streaming. Nothing when no key is found, no "[" follows, or
// the array starts with something other than a string.
std::optional<std::vector<std::string>> parse_string_array_prefix(std::string_view text,
                                                                  const std::vector<std::string>& keys);

}  // namespace velmora::json_util
