// The texts of a fold: the transcript of the folded messages that the
// summary model reads, and the summary made without a model from short
// excerpts when the model is not available.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/completion/message.hpp"

namespace velmora::fold_summary {

inline constexpr std::size_t kTranscriptChars = 16000;
inline constexpr std::size_t kSummaryChars = 3000;
inline constexpr std::string_view kMechanicalHeading = "## 近期经过（自动摘录, 摘要模型不可用）";

// The text when it has at most `n` characters, else its last `n`; no marker.
std::string truncate_tail(std::string_view text, std::size_t n);

// One labelled line per part, the newest 16000 characters.
std::string build_transcript(const std::vector<kiln_core::Message>& messages);

// The previous summary (cut to 1800 characters), the heading and the newest
// excerpt lines, within 3000 characters in all.
std::string mechanical_summary(std::string_view previous, const std::vector<kiln_core::Message>& messages);

}  // namespace velmora::fold_summary
