/*
 * Walks a history once, front to back, and matches each assistant message that has tool calls with
 * the result messages right behind it. Those results wait in a pending list until it is known
 * whether every call was answered, and only then may calls and results go out together. A separate
 * check tells whether a single message would pass through unchanged.
 */
#include "ai/memory/tool_history.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace velmora {

using kiln_core::AssistantMessage;
using kiln_core::Message;
using kiln_core::ToolCall;
using kiln_core::ToolResult;
using kiln_core::UserMessage;

namespace {

bool has_result(const Message& m) {
    const auto* u = std::get_if<UserMessage>(&m);
    if (!u) return false;
    for (const auto& p : u->content) {
        if (std::holds_alternative<ToolResult>(p)) return true;
    }
    return false;
}

}  // namespace

// Mirrors the repair below: an empty user message counts as touched because the repair drops it,
// while an assistant message without calls goes out even when empty.
bool untouched_by_repair(const Message& m) {
    if (const auto* u = std::get_if<UserMessage>(&m)) {
        return !u->content.empty() &&
               std::none_of(u->content.begin(), u->content.end(),
                            [](const auto& p) { return std::holds_alternative<ToolResult>(p); });
    }
    if (const auto* a = std::get_if<AssistantMessage>(&m)) {
        return std::none_of(a->content.begin(), a->content.end(),
                            [](const auto& p) { return std::holds_alternative<ToolCall>(p); });
    }
    return true;
}

std::vector<Message> sanitize_tool_history(std::vector<Message> messages) {
    std::vector<Message> out;
    out.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size();) {
        Message& m = messages[i];
        if (auto* u = std::get_if<UserMessage>(&m)) {
            // Results that belong to a call are consumed by the inner loop below, so one met here
            // has no call directly before it.
            std::erase_if(u->content, [](const auto& p) { return std::holds_alternative<ToolResult>(p); });
            if (!u->content.empty()) out.push_back(std::move(m));
            ++i;
            continue;
        }
        auto* a = std::get_if<AssistantMessage>(&m);
        if (!a) {
            out.push_back(std::move(m));
            ++i;
            continue;
        }
        // Calls that share an id collapse into one entry, so a single result answers them all.
        std::unordered_set<std::string_view> calls;
        for (const auto& p : a->content) {
            if (const auto* c = std::get_if<ToolCall>(&p)) calls.insert(c->wire_call_id());
        }
        ++i;
        if (calls.empty()) {
            out.push_back(std::move(m));
            continue;
        }
        // The answers: the user messages with results that follow the call.
        std::unordered_set<std::string_view> answered;
        std::vector<Message> pending;
        while (i < messages.size() && has_result(messages[i])) {
            auto& next = std::get<UserMessage>(messages[i]);
            ++i;
            UserMessage kept;
            bool other = false;
            for (auto& p : next.content) {
                if (const auto* r = std::get_if<ToolResult>(&p)) {
                    const auto call = calls.find(r->wire_call_id());
                    if (call == calls.end()) continue;
                    answered.insert(*call);  // views into the assistant message, which stays put
                } else {
                    other = true;
                }
                kept.content.push_back(std::move(p));
            }
            if (!kept.content.empty()) pending.emplace_back(std::move(kept));
            // Content other than results ends the run of answers. Result messages after it return
            // to the outer loop, which removes their results.
            if (other) break;
        }
        // Only ids found in `calls` enter `answered`, so equal sizes mean equal sets. With two
        // calls and one answer, 1 != 2 and the calls are removed.
        if (answered.size() == calls.size()) {
            out.push_back(std::move(m));
            out.insert(out.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
            continue;
        }
        std::erase_if(a->content, [](const auto& p) { return std::holds_alternative<ToolCall>(p); });
        if (!a->content.empty()) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace velmora
