// The summary of folded history travels as one synthetic user message in
// front of the history; it is built here, measured, and recognised together
// with the other injected messages so that none of them is stored as memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/session/history_strip.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora::synthetic {

// Opens the summary message and identifies it.
using velmora::kSummaryHeader;

kiln_core::Message summary_message(std::string_view summary);
// The summary message in front of the list; the list itself for no summary.
std::vector<kiln_core::Message> with_summary(std::string_view summary, std::vector<kiln_core::Message> messages);
// Tokens of the summary message; 0 for no summary.
std::uint64_t summary_tokens(std::string_view summary);

// A goal message, a summary message or the trim note, judged as bytes by
// the first text part of at least 15 bytes that matches.
bool is_synthetic(const kiln_core::Message& m);

}  // namespace velmora::synthetic
