/*
 * Estimates the tokens of messages and cuts histories to a budget. split_index finds the start of
 * the tail that fits and split_tail copies what lies before it, while pinned_messages picks what
 * must survive and compose puts it back in front of a tail. trim_to_token_limit is the one-step
 * alternative: it sets goal and note aside, then fills the remaining budget from the newest
 * message backwards. Both cuts move forward past leading tool results, whose calls would lie
 * before the cut.
 */
#include "ai/memory/budget.hpp"

#include <algorithm>

#include "ai/service/service_ai_chat_memory.hpp"

namespace velmora::budget {

using kiln_core::UserMessage;

namespace {

// Unsigned subtraction would wrap to a huge budget when the reserve exceeds the limit; this stops
// at 0.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint64_t estimate_json_tokens(const Message& m) { return AiChatMemoryService::estimate_json_tokens(m); }

std::uint64_t estimate_one(const Message& m) {
    // Only a message with images is counted part by part (and copied for it).
    const auto* u = std::get_if<UserMessage>(&m);
    const bool images = u && std::any_of(u->content.begin(), u->content.end(), [](const auto& p) {
        return std::holds_alternative<kiln_core::Image>(p);
    });
    return images ? AiChatMemoryService::estimate_messages_tokens({m}) : estimate_json_tokens(m);
}

std::uint64_t estimate(const Messages& messages) { return AiChatMemoryService::estimate_messages_tokens(messages); }

// The cast to the variant base selects the variant's own comparison, so messages are equal by
// content and not by identity.
bool same_message(const Message& a, const Message& b) {
    return static_cast<const Message::variant&>(a) == static_cast<const Message::variant&>(b);
}

bool is_goal_message(const Message& m) {
    const auto* u = std::get_if<UserMessage>(&m);
    if (!u) return false;
    return std::any_of(u->content.begin(), u->content.end(), [](const auto& p) {
        const auto* t = std::get_if<kiln_core::Text>(&p);
        return t && t->text.starts_with(kGoalPrefix);
    });
}

// all_of is true for an empty list, so a user message without parts also counts and is skipped at
// a cut.
bool is_tool_result_message(const Message& m) {
    const auto* u = std::get_if<UserMessage>(&m);
    return u && std::all_of(u->content.begin(), u->content.end(),
                            [](const auto& p) { return std::holds_alternative<kiln_core::ToolResult>(p); });
}

std::size_t split_index(const Messages& messages, std::uint64_t budget) {
    if (messages.empty()) return 0;
    // When even the newest message is too big the tail is empty, and split_tail then returns the
    // whole history.
    if (estimate_one(messages.back()) > budget) return messages.size();
    std::size_t cut = 0;
    std::uint64_t sum = 0;
    // With estimates 50, 30, 40 and a budget of 80 the sums run 40, 70, 120, so the cut is 1. A
    // sum equal to the budget still fits. If message 1 is a tool result, the step after the loop
    // moves the cut to 2.
    for (std::size_t i = messages.size(); i-- > 0;) {
        sum += estimate_one(messages[i]);
        if (sum > budget) {
            cut = i + 1;
            break;
        }
    }
    while (cut < messages.size() && is_tool_result_message(messages[cut])) ++cut;
    return cut;
}

Messages split_tail(const Messages& messages, std::uint64_t budget) {
    const std::size_t cut = split_index(messages, budget);
    return Messages(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
}

namespace {

bool contains(const Messages& list, const Message& m) {
    return std::any_of(list.begin(), list.end(), [&](const Message& x) { return same_message(x, m); });
}

}  // namespace

// Differing goals are all kept here, unlike in trim_to_token_limit, which keeps the last one. A
// repeated message keeps the place of its first occurrence.
Messages pinned_messages(const Messages& history, const Messages& extra) {
    Messages out;
    for (const auto& m : history) {
        if ((is_goal_message(m) || contains(extra, m)) && !contains(out, m)) out.push_back(m);
    }
    return out;
}

Message trim_note() { return Message::user(kTrimNote); }

Trimmed trim_to_token_limit(Messages messages, std::uint64_t limit) {
    Message note = trim_note();
    std::optional<Message> goal;
    Messages rest;
    rest.reserve(messages.size());
    for (auto& m : messages) {
        if (is_goal_message(m)) {
            goal = std::move(m);  // an earlier goal is superseded
        } else {
            rest.push_back(std::move(m));
        }
    }
    // Note and goal are paid for first, since they are appended whatever the rest costs. With
    // limit 100, note 10 and goal 20, 70 remain; rest messages of 40, 30 and 30 then give cut 1,
    // and the first is dropped.
    std::uint64_t budget = sub_floor(limit, estimate_one(note));
    if (goal) budget = sub_floor(budget, estimate_one(*goal));

    // Messages from `cut` on are kept.
    std::size_t cut = rest.size();
    std::uint64_t sum = 0;
    while (cut > 0) {
        sum += estimate_one(rest[cut - 1]);
        if (sum > budget) break;
        --cut;
    }
    if (cut == rest.size() && cut > 0) --cut;  // the newest message stays even alone over budget
    while (cut < rest.size() && is_tool_result_message(rest[cut])) ++cut;

    Trimmed out;
    out.dropped.assign(std::make_move_iterator(rest.begin()),
                       std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(cut)));
    out.kept.assign(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(cut)),
                    std::make_move_iterator(rest.end()));
    if (goal) out.kept.push_back(std::move(*goal));
    out.kept.push_back(std::move(note));
    return out;
}

Messages compose(const Messages& pinned, Messages tail) {
    Messages out;
    out.reserve(pinned.size() + tail.size());
    for (const auto& p : pinned) {
        // Must run before the tail is moved from below. Duplicates within pinned itself are not
        // looked for; pinned_messages already returns each message once.
        if (!contains(tail, p)) out.push_back(p);
    }
    out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return out;
}

}  // namespace velmora::budget
