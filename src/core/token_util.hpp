// Cheap, repeatable token estimates and clamps to token budgets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::token_util {

// Sum of per-character weights (thousandths of a token, by script), in whole tokens.
std::uint64_t estimate_text_tokens(std::string_view text);
// The same for a text known to be all ASCII, from its length alone.
std::uint64_t estimate_ascii_tokens(std::size_t bytes);

// The longest head of the text whose weight stays within the budget.
std::string_view take_text_tokens(std::string_view text, std::uint64_t budget);

// The longest tail of the text whose weight stays within the budget.
std::string_view take_text_tokens_tail(std::string_view text, std::uint64_t budget);

// The text when it fits; else 60 % head, an omission marker and 40 % tail.
std::string clamp_text_tokens(std::string text, std::uint64_t budget);

}  // namespace velmora::token_util
