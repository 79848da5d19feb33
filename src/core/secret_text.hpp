// Secrets blotted out of free text (error messages, log files) before a user
// or a support archive sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::secret_text {

// A secret shorter than this is left in free text: a short one cannot be told
// from ordinary words ("o" would blot every "o" of a message).
inline constexpr std::size_t kMinLength = 6;

// Every occurrence in `text` of each secret at least kMinLength long replaced
// by `mark`; the longer secrets first, so that one holding another goes whole.
void blot(std::string& text, std::vector<std::string_view> secrets, std::string_view mark);

}  // namespace velmora::secret_text
