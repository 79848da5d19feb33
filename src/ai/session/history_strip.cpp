/*
 * Removes from a message list what chat memory should not keep: strip_synthetic drops whole user
 * messages, strip_images only their image parts, and messages of other kinds pass through both
 * unchanged and in order.
 */
#include "ai/session/history_strip.hpp"

#include <algorithm>

namespace velmora {

// Sizes are in bytes; an edit that changes either length stops the build.
static_assert(kSummaryHeader.size() == 342);
static_assert(kTrimNote.size() == 329);

namespace {

bool synthetic_text(std::string_view t) {
    // The goal prefix, 15 bytes, is the shortest marker, so shorter text matches none.
    if (t.size() < kGoalPrefix.size()) return false;
    return t.starts_with(kGoalPrefix) || t.starts_with(kSummaryHeader) || t == kTrimNote;
}

}  // namespace

std::vector<kiln_core::Message> strip_synthetic(std::vector<kiln_core::Message> messages) {
    std::erase_if(messages, [](const kiln_core::Message& m) {
        const auto* user = std::get_if<kiln_core::UserMessage>(&m);
        if (!user) return false;
        return std::any_of(user->content.begin(), user->content.end(), [](const kiln_core::UserContent& part) {
            const auto* text = std::get_if<kiln_core::Text>(&part);
            return text && synthetic_text(text->text);
        });
    });
    return messages;
}

std::vector<kiln_core::Message> strip_images(std::vector<kiln_core::Message> messages) {
    std::vector<kiln_core::Message> out;
    out.reserve(messages.size());
    for (auto& m : messages) {
        if (auto* user = std::get_if<kiln_core::UserMessage>(&m)) {
            const auto before = user->content.size();
            std::erase_if(user->content, [](const auto& part) { return std::holds_alternative<kiln_core::Image>(part); });
            // A message that arrived empty is kept.
            if (user->content.empty() && before > 0) continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace velmora
