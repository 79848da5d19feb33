// Aging of old tool results: a large result before the last few user turns
// becomes a one-line note of its size, keeping its ids so that its call is
// still answered.
#pragma once

#include <cstddef>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora::aging {

// Results up to this many characters stay as they are.
inline constexpr std::size_t kKeepChars = 200;

// A user message that is the user's own: no tool results, and a text that is
// empty or does not open with "[" (injected messages all do).
bool is_user_turn(const kiln_core::Message& m);

// The size of a result as aging counts it: characters of texts and of JSON
// written compact, 201 per image.
std::size_t result_size(const kiln_core::ToolResult& r);

// The part, aged when it is a result over kKeepChars (the counter grows then).
kiln_core::UserContent age_part(kiln_core::UserContent part, std::size_t& counter);

// Ages the results before the newest `keep_turns` user turns; the number aged.
std::size_t age_tool_results(std::vector<kiln_core::Message>& messages, std::size_t keep_turns);
// Whether `age_tool_results` would age any result, the history left as it is.
bool would_age(const std::vector<kiln_core::Message>& messages, std::size_t keep_turns);

}  // namespace velmora::aging
