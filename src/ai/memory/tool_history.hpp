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

// Pruning and the repair of tool pairs touch only tool calls, tool results
// and user messages left empty: a list with none of them goes out as it is.
bool untouched_by_repair(const kiln_core::Message& m);

}  // namespace velmora
