// Repair of the pairing of tool calls and results in a history, by dropping
// and never by inventing: no call without its answer and no answer without
// its call reaches a model or the stored memory.
#pragma once

#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora {

// A result survives only in the user messages right after its call's
// assistant message, and only when every call of that message is answered.
std::vector<kiln_core::Message> sanitize_tool_history(std::vector<kiln_core::Message> messages);

}  // namespace velmora
