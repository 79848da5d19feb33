/*
 * Shrinks old tool results in a message history by replacing their content with a short note.
 * aging_end walks back from the newest message to find where the protected turns begin, and both
 * age_tool_results and would_age look only at messages before that point. The first rewrites in
 * place through age_part, the second just asks whether there is anything to rewrite. Both measure
 * with result_size against kKeepChars, and the two tests must stay in step for would_age to
 * predict the other.
 */
#include "ai/memory/aging.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/agent/role_output.hpp"

namespace velmora::aging {

using kiln_core::ToolResult;
using kiln_core::UserMessage;

namespace {

// An image counts as just over the limit, so aged screenshots lose their data.
constexpr std::size_t kImageSize = kKeepChars + 1;

}  // namespace

// One tool result anywhere rules the message out, whatever else it holds. Otherwise a single
// fitting text is enough: parts "[note]" and "hi" make a turn, while "[note]" alone or an image
// alone does not.
bool is_user_turn(const kiln_core::Message& m) {
    const auto* u = std::get_if<UserMessage>(&m);
    if (!u || u->content.empty()) return false;
    bool text = false;
    for (const auto& p : u->content) {
        if (std::holds_alternative<ToolResult>(p)) return false;
        if (const auto* t = std::get_if<kiln_core::Text>(&p); t && (t->text.empty() || t->text[0] != '[')) text = true;
    }
    return text;
}

// Sums over all parts, so a text of 150 and JSON of 60 give 210 and age together, though each is
// under the limit alone.
std::size_t result_size(const ToolResult& r) {
    std::size_t n = 0;
    for (const auto& c : r.content) {
        if (const auto* t = std::get_if<kiln_core::Text>(&c)) {
            n += char_count(t->text);
        } else if (const auto* j = std::get_if<kiln_core::ToolResultJson>(&c)) {
            n += char_count(json::to_text(j->value));
        } else {
            n += kImageSize;
        }
    }
    return n;
}

kiln_core::UserContent age_part(kiln_core::UserContent part, std::size_t& counter) {
    auto* r = std::get_if<ToolResult>(&part);
    if (!r) return part;
    const std::size_t size = result_size(*r);
    if (size <= kKeepChars) return part;
    ++counter;
    // Only the content is replaced; the other fields of the result stay. The note is itself well
    // under kKeepChars, so a later pass leaves it alone and the original size in it survives.
    r->content = {kiln_core::ToolResultContent::text(
        fmt::format("[结果已老化: 原 {} 字符已移出上下文, 如仍需该数据请重新调用工具获取]", size))};
    return part;
}

namespace {

// Where aging stops: the start of the newest `keep_turns` user turns; 0 (none
// ages) when the history holds fewer or they start it.
std::size_t aging_end(const std::vector<kiln_core::Message>& messages, std::size_t keep_turns) {
    // For user turns at 0 and 3 in five messages, keep_turns 1 gives 3, and 2 or more gives 0.
    // With keep_turns 0 the loop does not run and the whole history may age.
    std::size_t boundary = messages.size();
    std::size_t turns = 0;
    while (turns < keep_turns) {
        if (boundary == 0) return 0;
        --boundary;
        if (is_user_turn(messages[boundary])) ++turns;
    }
    return boundary;
}

}  // namespace

std::size_t age_tool_results(std::vector<kiln_core::Message>& messages, std::size_t keep_turns) {
    const std::size_t boundary = aging_end(messages, keep_turns);
    std::size_t counter = 0;
    for (std::size_t i = 0; i < boundary; ++i) {
        auto* u = std::get_if<UserMessage>(&messages[i]);
        if (!u) continue;
        for (auto& p : u->content) {
            if (std::holds_alternative<ToolResult>(p)) p = age_part(std::move(p), counter);
        }
    }
    return counter;
}

bool would_age(const std::vector<kiln_core::Message>& messages, std::size_t keep_turns) {
    const std::size_t boundary = aging_end(messages, keep_turns);
    for (std::size_t i = 0; i < boundary; ++i) {
        const auto* u = std::get_if<UserMessage>(&messages[i]);
        if (!u) continue;
        for (const auto& p : u->content) {
            const auto* r = std::get_if<ToolResult>(&p);
            if (r && result_size(*r) > kKeepChars) return true;
        }
    }
    return false;
}

}  // namespace velmora::aging
