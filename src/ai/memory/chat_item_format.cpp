/*
 * Renders stored chat items as tagged text for the agents to read. format_line is the common step:
 * it turns one item into a line or nothing, and the scope renderers and the page renderer select
 * among its results. render_chat_history normalises the keyword once, hands it to the renderer of
 * the scope, and finish adds the header. Items are expected oldest first, and the renderers that
 * scan from the end put their lines back into that order.
 */
#include "ai/memory/chat_item_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/agent/role_output.hpp"
#include "core/utf8_scan.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

using njson = nlohmann::json;
using Item = entity::ai_chat_item::Model;

namespace {

// format_line allows user messages twice the given maximum, so these limits mean 1600 and 4000
// characters for them.
constexpr std::size_t kLineChars = 800;
constexpr std::size_t kSearchLineChars = 2000;
constexpr std::size_t kArgsChars = 400;
constexpr std::size_t kAiLinesInAll = 5;
constexpr std::size_t kSearchContext = 2;

constexpr std::int16_t kUser = 65, kToolCall = 68, kToolDone = 69, kAssistant = 71;

std::string trimmed(std::string_view s) { return std::string(utf8_util::trim(s)); }

using utf8_util::ascii_lower_into;

std::string ascii_lower(std::string_view s) {
    std::string out;
    ascii_lower_into(out, s);
    return out;
}

// The pointer leads into the item's own context and is valid only as long as the item is
// unchanged. Null means the key is absent or the context is no object; a JSON null that is present
// gives a pointer.
const njson* member(const Item& item, const char* key) {
    if (!item.context.is_object()) return nullptr;
    auto it = item.context.find(key);
    return it == item.context.end() ? nullptr : &*it;
}

// Text of nothing but white space counts as absent, which is how format_line comes to skip blank
// messages.
std::optional<std::string> nonblank_string(const Item& item, const char* key) {
    const njson* v = member(item, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = trimmed(v->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::string tool_name(const Item& item) { return nonblank_string(item, "toolId").value_or("unknown"); }

bool is_ai_type(std::int16_t t) { return t == kToolCall || t == kToolDone || t == kAssistant; }

// The keyword must already be lowered, as render_chat_history does. The finished line is searched,
// so the tag and tool name can match, while text beyond the cut cannot. Only ASCII letters ignore
// case.
bool matches(const std::string& line, const std::string& lowered_keyword) {
    return ascii_lower(line).find(lowered_keyword) != std::string::npos;
}

std::string finish(ChatHistoryScope::Value scope, const std::vector<std::string>& lines) {
    if (lines.empty()) return "[chat_history] (empty)";
    return fmt::format("[chat_history] scope={} count={}\n{}", ChatHistoryScope::name(scope), lines.size(),
                       fmt::join(lines, "\n"));
}

// Newest first, of the types `take` admits, until `limit` lines are held.
std::vector<std::string> newest_lines(const std::vector<Item>& items, bool (*take)(std::int16_t), std::size_t limit,
                                      const std::optional<std::string>& keyword) {
    // Lines are found newest first and pushed to the front, so the result reads oldest first.
    // Items that yield no line or miss the keyword do not use up the limit.
    std::deque<std::string> out;
    for (auto it = items.rbegin(); it != items.rend() && out.size() < limit; ++it) {
        if (!take(it->type)) continue;
        auto line = format_line(*it, kLineChars);
        if (!line || (keyword && !matches(*line, *keyword))) continue;
        out.push_front(std::move(*line));
    }
    return {out.begin(), out.end()};
}

std::vector<std::string> all_lines(const std::vector<Item>& items, std::size_t limit,
                                   const std::optional<std::string>& keyword) {
    // At least one user line is wanted even for limit 0. The AI lines have their own fixed quota:
    // limit 3 gives up to 3 user lines, the separator and 5 AI lines.
    const std::size_t user_limit = std::max<std::size_t>(limit, 1);
    std::deque<std::string> user, ai;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        // Stops only when both groups are full. While one still has room the scan goes on to older
        // items, and lines for the full group are discarded.
        if (user.size() >= user_limit && ai.size() >= kAiLinesInAll) break;
        auto line = format_line(*it, kLineChars);
        if (!line || (keyword && !matches(*line, *keyword))) continue;
        if (it->type == kUser) {
            if (user.size() < user_limit) user.push_front(std::move(*line));
        } else if (ai.size() < kAiLinesInAll) {
            ai.push_front(std::move(*line));
        }
    }
    std::vector<std::string> out(user.begin(), user.end());
    if (!ai.empty()) {
        out.emplace_back("--- recent ai ---");
        out.insert(out.end(), ai.begin(), ai.end());
    }
    return out;
}

// The keyword must be lowered and hold at least one term; without terms every line would count as
// a hit. The limit applies to hits, not to lines, as each hit may bring up to four neighbours.
std::vector<std::string> search_lines(const std::vector<Item>& items, std::size_t limit, const std::string& keyword) {
    std::vector<std::string> candidates;
    for (const auto& item : items) {
        if (auto line = format_line(item, kSearchLineChars)) candidates.push_back(std::move(*line));
    }
    std::vector<std::string> terms;
    std::string term;
    // Decodes whole code points so that white space beyond ASCII also separates terms, and no
    // multi-byte character is split.
    for (std::size_t i = 0; i < keyword.size();) {
        const auto step = utf8_util::decode_at(keyword, i);
        if (utf8_util::is_white_space(step.cp)) {
            if (!term.empty()) terms.push_back(std::exchange(term, {}));
        } else {
            term.append(keyword, i, step.len);
        }
        i += step.len;
    }
    if (!term.empty()) terms.push_back(std::move(term));
    // One pass over the lines, each lowered into one reused buffer: the hits
    // of every term, and those of any term for when no line has them all.
    std::vector<std::size_t> hits, any_hits;
    std::string lowered;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        ascii_lower_into(lowered, candidates[i]);
        std::size_t found = 0;
        for (const auto& t : terms) found += lowered.find(t) != std::string::npos;
        if (found == terms.size()) hits.push_back(i);
        else if (found > 0) any_hits.push_back(i);
    }
    // Lines with only some of the terms serve as a fallback when no line has them all. For a
    // single term the two cases are the same.
    if (hits.empty() && terms.size() >= 2) hits = std::move(any_hits);
    // Hits are in chronological order, so erasing from the front keeps the newest ones.
    if (hits.size() > limit) hits.erase(hits.begin(), hits.end() - static_cast<std::ptrdiff_t>(limit));
    // The set merges overlapping windows and keeps them sorted. Hits 3 and 6 cover 1 to 8 as one
    // block; hits 3 and 12 give 1 to 5 and 10 to 14, with "---" between them.
    std::set<std::size_t> marked;
    for (std::size_t h : hits) {
        const std::size_t lo = h >= kSearchContext ? h - kSearchContext : 0;
        // size() - 1 cannot wrap, because a hit exists only when there are candidates.
        const std::size_t hi = std::min(h + kSearchContext, candidates.size() - 1);
        for (std::size_t i = lo; i <= hi; ++i) marked.insert(i);
    }
    std::vector<std::string> out;
    std::optional<std::size_t> previous;
    for (std::size_t i : marked) {
        if (previous && i != *previous + 1) out.emplace_back("---");
        out.push_back(candidates[i]);
        previous = i;
    }
    return out;
}

}  // namespace

std::string format_tool_args(const njson& args) {
    // The replace handler substitutes invalid UTF-8, where the default dump would throw and lose
    // the whole line.
    if (!args.is_object()) return truncate_chars(trimmed(args.dump(-1, ' ', false, njson::error_handler_t::replace)), kArgsChars);
    std::vector<std::string> pieces;
    for (const auto& [key, value] : args.items()) {
        // With {"__internal_call_id":"c1","n":3,"path":" a.txt ","x":null} the result is "n=3
        // path=a.txt". The cut falls on the joined text, so the last keys are lost first.
        if (key.starts_with("__") || value.is_null()) continue;
        std::string text = value.is_string() ? value.get<std::string>()
                                             : value.dump(-1, ' ', false, njson::error_handler_t::replace);
        text = trimmed(text);
        if (text.empty()) continue;
        pieces.push_back(fmt::format("{}={}", key, text));
    }
    return truncate_chars(fmt::format("{}", fmt::join(pieces, " ")), kArgsChars);
}

std::optional<std::string> format_line(const Item& item, std::size_t max) {
    switch (item.type) {
        case kUser: {
            auto text = nonblank_string(item, "message");
            if (!text) return std::nullopt;
            return "[USER] " + truncate_chars(*text, 2 * max);
        }
        case kAssistant: {
            auto text = nonblank_string(item, "delta");
            if (!text) return std::nullopt;
            return "[ASSISTANT] " + truncate_chars(*text, max);
        }
        case kToolCall: {
            const std::string name = tool_name(item);
            if (const njson* args = member(item, "args")) {
                const std::string text = format_tool_args(*args);
                if (!text.empty()) return fmt::format("[TOOL_CALL] {} {}", name, text);
            }
            return fmt::format("[TOOL_CALL] {}", name);
        }
        // A finished call gives a line even without text, unlike user and assistant items. A
        // result that is not a string is shown as empty.
        case kToolDone: {
            const njson* result = member(item, "result");
            const std::string text =
                result && result->is_string() ? trimmed(result->get_ref<const std::string&>()) : std::string();
            return fmt::format("[TOOL_RESULT] {} {}", tool_name(item), truncate_chars(text, max));
        }
        default: return std::nullopt;
    }
}

ChatHistoryScope::Value ChatHistoryScope::parse(std::string_view text) {
    const std::string t = ascii_lower(utf8_util::trim(text));
    if (t == "ai" || t == "recent_ai") return RecentAi;
    if (t == "all") return All;
    if (t == "search" || t == "keyword") return Search;
    return User;
}

std::string_view ChatHistoryScope::name(Value v) {
    switch (v) {
        case User: return "User";
        case RecentAi: return "RecentAi";
        case All: return "All";
        case Search: return "Search";
    }
    return "User";
}

std::string render_chat_history(const std::vector<Item>& items, ChatHistoryScope::Value scope, std::size_t limit,
                                const std::optional<std::string>& keyword) {
    // A blank keyword becomes no keyword: it filters nothing in the other scopes, and Search
    // answers with a request for one.
    std::optional<std::string> key;
    if (keyword) {
        if (std::string t = trimmed(*keyword); !t.empty()) key = ascii_lower(t);
    }
    switch (scope) {
        case ChatHistoryScope::User:
            return finish(scope, newest_lines(items, [](std::int16_t t) { return t == kUser; }, limit, key));
        case ChatHistoryScope::RecentAi: return finish(scope, newest_lines(items, is_ai_type, limit, key));
        case ChatHistoryScope::All: return finish(scope, all_lines(items, limit, key));
        case ChatHistoryScope::Search:
            if (!key) return "[chat_history] scope=search requires a query keyword";
            return finish(scope, search_lines(items, limit, *key));
    }
    return finish(scope, {});
}

std::string render_chat_history_page(const std::vector<Item>& items, std::size_t offset, std::size_t limit) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        if (item.type != kUser && !is_ai_type(item.type)) continue;
        if (auto line = format_line(item, kLineChars)) lines.push_back(std::move(*line));
    }
    // Offsets count rendered lines, not items, so skipped blank messages leave no gaps between
    // pages.
    const std::size_t total = lines.size();
    if (offset >= total) return fmt::format("[chat_history] offset {} is beyond the end: total {} lines", offset, total);
    // Comparing with total - offset avoids overflow for a huge limit, and the check above keeps
    // that difference positive. With total 45, offset 40 and limit 20, end is 45 and the header
    // says 41-45. The offset is zero-based, so end is also the next page's offset.
    const std::size_t end = limit > total - offset ? total : offset + limit;
    return fmt::format("[chat_history] showing lines {}-{} of {} (chronological; pass offset={} for the next page)\n{}",
                       offset + 1, end, total, end,
                       fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(offset),
                                 lines.begin() + static_cast<std::ptrdiff_t>(end), "\n"));
}

// A blank goal is left out, heading and all. The goal is trimmed but the user's text goes in
// unchanged, and each block ends with an empty line so that more text can follow.
std::string intent_prefix(std::string_view user_text, const std::optional<std::string>& goal) {
    std::string out;
    if (goal) {
        const std::string_view g = utf8_util::trim(*goal);
        if (!g.empty()) out += fmt::format("[Current Goal]\n{}\n\n", g);
    }
    out += fmt::format("[用户]\n{}\n\n", user_text);
    return out;
}

}  // namespace velmora
