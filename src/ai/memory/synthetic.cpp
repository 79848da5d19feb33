/*
 * Builds the summary message in one place and uses it both to insert and to measure, so the token
 * estimate includes the header.
 */
#include "ai/memory/synthetic.hpp"

#include "ai/memory/budget.hpp"

namespace velmora::synthetic {

kiln_core::Message summary_message(std::string_view summary) {
    std::string text;
    text.reserve(kSummaryHeader.size() + summary.size());
    text.append(kSummaryHeader).append(summary);
    return kiln_core::Message::user(text);
}

std::vector<kiln_core::Message> with_summary(std::string_view summary, std::vector<kiln_core::Message> messages) {
    if (summary.empty()) return messages;
    std::vector<kiln_core::Message> out;
    out.reserve(messages.size() + 1);
    out.push_back(summary_message(summary));
    out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    return out;
}

std::uint64_t summary_tokens(std::string_view summary) {
    if (summary.empty()) return 0;
    // At least 1, so that a summary that exists never measures the same as none.
    return std::max<std::uint64_t>(budget::estimate_one(summary_message(summary)), 1);
}

// Stripping a list of just this message leaves nothing exactly when the message is synthetic, so
// both share one rule.
bool is_synthetic(const kiln_core::Message& m) { return strip_synthetic({m}).empty(); }

}  // namespace velmora::synthetic
