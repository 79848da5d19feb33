// One measurement of a history before a fold: the window of the model, the
// history with old tool results aged, the messages every fold keeps, and the
// budget of the newest messages a fold leaves unsummarised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/entity/ai_provide.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora {

// What one fold leaves: pinned messages and the kept tail (no summary message
// in it), the summary that covers what was folded, and the counts.
struct FoldOutcome {
    std::vector<kiln_core::Message> messages;
    std::string summary;
    std::uint64_t folded = 0;
    std::uint64_t aged = 0;
};

struct FoldPlan {
    // Of the model's token limit: 60 %, kept within these bounds.
    static constexpr std::uint64_t kWindowFloor = 48000;
    static constexpr std::uint64_t kWindowCeiling = 160000;
    // The newest user turns whose tool results stay whole.
    static constexpr std::size_t kIntactTurns = 2;

    entity::ai_provide::Model model;  // the summary model
    std::vector<kiln_core::Message> pinned;
    std::vector<kiln_core::Message> messages;  // aged copy of the history
    std::uint64_t window = 0;
    std::uint64_t tokens = 0;  // messages + summary message + extra
    std::uint64_t aged = 0;
    std::uint64_t tail_budget = 0;
    std::uint64_t pinned_tokens = 0;

    static std::uint64_t window_of(std::uint64_t token_limit);
    static FoldPlan build(std::uint64_t token_limit, entity::ai_provide::Model model,
                          const std::vector<kiln_core::Message>& addon_messages,
                          const std::vector<kiln_core::Message>& history, std::uint64_t extra_tokens,
                          const std::string& summary);

    // floor(window × percent / 100).
    std::uint64_t mark(std::uint64_t percent) const { return window * percent / 100; }
    // Whether a plan's tokens would stay within `percent` of its window, with
    // no result of the history aged, measured without the plan's copy of it.
    static bool quiet(std::uint64_t token_limit, const std::vector<kiln_core::Message>& history,
                      std::uint64_t extra_tokens, const std::string& summary, std::uint64_t percent);
    // A fold that folds nothing.
    FoldOutcome intact(const std::string& summary) const;
    // The older messages a fold would summarise; empty for none.
    std::vector<kiln_core::Message> to_fold() const;
};

}  // namespace velmora
