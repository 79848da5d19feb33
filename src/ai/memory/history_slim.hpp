// A message history without its tool traffic, for the short runs (router,
// auditor) that only need what was said.
#pragma once

#include <cstddef>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora {

// Tool calls and results removed, emptied messages dropped, the last `keep` kept.
std::vector<kiln_core::Message> slim_history(const std::vector<kiln_core::Message>& messages, std::size_t keep);

}  // namespace velmora
