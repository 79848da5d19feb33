// Reference tokens in a chat message: "@[", a key, ":", an id and "]". The
// message text itself is never rewritten; the builders of the reference
// messages read the tokens beside it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/api/chat_records.hpp"

namespace velmora::ref_tokens {

// The tokens in message order, in one forward pass. The first "]" after "@["
// closes a candidate; a candidate without ":", with a blank id or an unknown
// key is plain text; a token equal to the previous one (kind and id) with
// only white space since the previous accepted token is dropped.
std::vector<ReqRefToken> parse_ref_tokens(std::string_view text);

// The rest of the token's line after `end`, trimmed.
std::string_view resolve_token_tail(std::string_view text, std::size_t end);

// True when the text is empty or Unicode white space only.
bool is_blank(std::string_view text) noexcept;

}  // namespace velmora::ref_tokens
