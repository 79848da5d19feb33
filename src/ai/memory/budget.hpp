// Measuring and cutting a message history against a token budget: the
// estimate, the tail that fits, the messages no fold may drop, the hard trim
// with its note to the model, and pinned messages put back before a tail.
// All pure; lists are in chronological order.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/session/history_strip.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora::budget {

using kiln_core::Message;
using Messages = std::vector<Message>;

// The goal prefix and the trim note are the stored-history stripper's own.
using velmora::kGoalPrefix;
using velmora::kTrimNote;

// Tokens of one message as a whole: its JSON text estimated, at least 1; 0
// when it cannot be written.
std::uint64_t estimate_json_tokens(const Message& m);
// Tokens of a list: a user message with images counts 1600 per image and
// each other part on its own, so picture data is never scanned.
std::uint64_t estimate(const Messages& messages);
std::uint64_t estimate_one(const Message& m);

bool same_message(const Message& a, const Message& b);
// A user message with a text part opening with the goal prefix.
bool is_goal_message(const Message& m);
// A user message whose parts are all tool results (or that has none).
bool is_tool_result_message(const Message& m);

// Where the kept tail starts: the newest messages whose sum stays within the
// budget, never starting with an answer to a call left before the cut.
std::size_t split_index(const Messages& messages, std::uint64_t budget);
// The older part (a copy of the messages before `split_index`).
Messages split_tail(const Messages& messages, std::uint64_t budget);

// Goal messages and messages equal to one of `extra`, each once, in history order.
Messages pinned_messages(const Messages& history, const Messages& extra);

Message trim_note();
struct Trimmed {
    Messages kept;
    Messages dropped;
};
// The newest messages within `limit`, then the last goal message and the note.
Trimmed trim_to_token_limit(Messages messages, std::uint64_t limit);

// The pinned messages not already in the tail, then the tail.
Messages compose(const Messages& pinned, Messages tail);

}  // namespace velmora::budget
