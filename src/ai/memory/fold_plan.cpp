/*
 * Works out whether a history fits its window and how much of its tail a fold should keep. build
 * ages old tool results first and derives the estimates from the aged copy; quiet answers the
 * common case without copying the history.
 */
#include "ai/memory/fold_plan.hpp"

#include <algorithm>

#include "ai/memory/aging.hpp"
#include "ai/memory/budget.hpp"
#include "ai/memory/synthetic.hpp"

namespace velmora {

std::uint64_t FoldPlan::window_of(std::uint64_t token_limit) {
    // floor(limit × 60 / 100) without overflow for any limit.
    const std::uint64_t share = token_limit / 100 * 60 + token_limit % 100 * 60 / 100;
    // A limit of 128050 gives 76800 + 30 = 76830 before clamping.
    return std::clamp<std::uint64_t>(share, kWindowFloor, kWindowCeiling);
}

FoldPlan FoldPlan::build(std::uint64_t token_limit, entity::ai_provide::Model model,
                         const std::vector<kiln_core::Message>& addon_messages,
                         const std::vector<kiln_core::Message>& history, std::uint64_t extra_tokens,
                         const std::string& summary) {
    FoldPlan p;
    p.model = std::move(model);
    p.messages = history;
    // Must come before the estimates, which would otherwise count the unaged results.
    p.aged = aging::age_tool_results(p.messages, kIntactTurns);
    p.pinned = budget::pinned_messages(p.messages, addon_messages);
    p.pinned_tokens = budget::estimate(p.pinned);
    const std::uint64_t summary_tokens = synthetic::summary_tokens(summary);
    p.window = window_of(token_limit);
    p.tokens = budget::estimate(p.messages) + summary_tokens + extra_tokens;
    const std::uint64_t fixed = p.pinned_tokens + summary_tokens + extra_tokens;
    const std::uint64_t half = p.window / 2;
    // The tail aims at half the window less the fixed part, but gets at least a quarter: with a
    // window of 100000, 20000 fixed gives 30000 and 40000 fixed gives 25000.
    p.tail_budget = std::max(p.window / 4, half > fixed ? half - fixed : 0);
    return p;
}

bool FoldPlan::quiet(std::uint64_t token_limit, const std::vector<kiln_core::Message>& history,
                     std::uint64_t extra_tokens, const std::string& summary, std::uint64_t percent) {
    // Aging would change the messages, so such a history needs a full plan even when it is small.
    if (aging::would_age(history, kIntactTurns)) return false;
    FoldPlan p;
    p.window = window_of(token_limit);
    // The history unaged is the plan's copy of it: the same estimate.
    return budget::estimate(history) + synthetic::summary_tokens(summary) + extra_tokens <= p.mark(percent);
}

FoldOutcome FoldPlan::intact(const std::string& summary) const {
    return FoldOutcome{budget::compose(pinned, messages), summary, 0, aged};
}

std::vector<kiln_core::Message> FoldPlan::to_fold() const { return budget::split_tail(messages, tail_budget); }

}  // namespace velmora
