// The messages of a failed exact edit: where the searched text occurs, and,
// when it does not, whether the difference is only in look-alike characters
// or where lines like its first line are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::tool_edit_hint {

// Starts with "; "; both texts already have LF line ends.
std::string not_found_hint(std::string_view text, std::string_view old_string);
// The 1-based line of each non-overlapping occurrence.
std::vector<std::uint64_t> match_line_numbers(std::string_view text, std::string_view pattern);
// "4, 9, 12 etc." for more than three numbers.
std::string format_line_numbers(const std::vector<std::uint64_t>& lines);
// At most 120 characters, then "…".
std::string truncate_line(std::string_view line);

}  // namespace velmora::tool_edit_hint
