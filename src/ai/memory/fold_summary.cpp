/*
 * Turns a list of messages into plain text for a fold, in two ways. One way labels each text, tool
 * call and tool result and keeps the newest end of the joined lines for a model to read. The other
 * puts short excerpts under the previous summary and needs no model. Both cut most pieces on their
 * own before joining them, then cut the joined text from the front, so old material is lost first.
 */
#include "ai/memory/fold_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "ai/memory/budget.hpp"
#include "ai/memory/chat_item_format.hpp"
#include "ai/memory/synthetic.hpp"
#include "core/utf8_util.hpp"

namespace velmora::fold_summary {

using kiln_core::AssistantMessage;
using kiln_core::Text;
using kiln_core::ToolCall;
using kiln_core::ToolResult;
using kiln_core::UserMessage;

namespace {

// Limits in characters for one part of the transcript. User text has no limit of its own here;
// only the cut of the whole transcript bounds it.
constexpr std::size_t kAssistantChars = 600, kCallChars = 600, kResultChars = 150;
constexpr std::size_t kMechUserChars = 200, kMechAssistantChars = 160, kMechCallChars = 80;
constexpr std::size_t kMechPreviousChars = 1800;

std::string_view trim(std::string_view s) { return utf8_util::trim(s); }

std::string call_text(const ToolCall& c) {
    return fmt::format("{} {}", c.function.name, format_tool_args(c.function.arguments.raw()));
}

void add_line(std::vector<std::string>& lines, std::string_view label, std::string_view text) {
    if (!text.empty()) lines.push_back(fmt::format("[{}] {}", label, text));
}

}  // namespace

// Works out how many characters to skip, then walks the bytes to the start of the first one kept.
// For "abcd" and n = 2, skip is 4 - 2 = 2, a and b are passed, and "cd" is returned. With n = 0
// the walk reaches the end and the result is empty.
std::string truncate_tail(std::string_view text, std::size_t n) {
    std::size_t skip = char_count(text);
    if (skip <= n) return std::string(text);
    skip -= n;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Only the other bytes are counted,
        // so the cut cannot land inside a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (skip == 0) break;
            --skip;
        }
    }
    return std::string(text.substr(i));
}

std::string build_transcript(const std::vector<kiln_core::Message>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        if (const auto* u = std::get_if<UserMessage>(&m)) {
            for (const auto& p : u->content) {
                if (const auto* t = std::get_if<Text>(&p)) {
                    add_line(lines, "用户", trim(t->text));
                } else if (const auto* r = std::get_if<ToolResult>(&p)) {
                    std::vector<std::string_view> texts;
                    for (const auto& c : r->content) {
                        if (const auto* rt = std::get_if<Text>(&c)) texts.push_back(rt->text);
                    }
                    // The text parts are joined before the cut, so the limit covers the whole
                    // result and not each part.
                    const std::string joined = fmt::format("{}", fmt::join(texts, "\n"));
                    add_line(lines, "工具结果", truncate_chars(trim(joined), kResultChars));
                }
            }
        } else if (const auto* a = std::get_if<AssistantMessage>(&m)) {
            for (const auto& p : a->content) {
                if (const auto* t = std::get_if<Text>(&p)) {
                    add_line(lines, "助手", truncate_chars(trim(t->text), kAssistantChars));
                } else if (const auto* c = std::get_if<ToolCall>(&p)) {
                    add_line(lines, "工具调用", truncate_chars(trim(call_text(*c)), kCallChars));
                }
            }
        }
    }
    // The cut can fall inside a line, so the first line left may have lost its label.
    return truncate_tail(fmt::format("{}", fmt::join(lines, "\n")), kTranscriptChars);
}

std::string mechanical_summary(std::string_view previous, const std::vector<kiln_core::Message>& messages) {
    // Trimmed because it is compared with trimmed text; outer whitespace would otherwise defeat
    // the equality test.
    const std::string_view note = trim(budget::kTrimNote);
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        if (const auto* u = std::get_if<UserMessage>(&m)) {
            for (const auto& p : u->content) {
                const auto* t = std::get_if<Text>(&p);
                if (!t) continue;
                const std::string_view text = trim(t->text);
                // Injected goal, summary and trim-note texts are passed over, so the excerpts do
                // not present them as words of the user.
                if (text.empty() || text.starts_with(budget::kGoalPrefix) ||
                    text.starts_with(synthetic::kSummaryHeader) || text == note) {
                    continue;
                }
                lines.push_back("- 用户: " + truncate_chars(text, kMechUserChars));
            }
        } else if (const auto* a = std::get_if<AssistantMessage>(&m)) {
            std::vector<std::string> calls;
            for (const auto& p : a->content) {
                if (const auto* t = std::get_if<Text>(&p)) {
                    const std::string_view text = trim(t->text);
                    if (!text.empty()) lines.push_back("- 助手: " + truncate_chars(text, kMechAssistantChars));
                } else if (const auto* c = std::get_if<ToolCall>(&p)) {
                    calls.push_back(truncate_chars(call_text(*c), kMechCallChars));
                }
            }
            // The calls of one message share one line, placed after its texts even when a call
            // stood between them.
            if (!calls.empty()) lines.push_back(fmt::format("- 调用: {}", fmt::join(calls, "; ")));
        }
    }
    const std::string prev = truncate_chars(trim(previous), kMechPreviousChars);
    const std::size_t used = char_count(prev) + char_count(kMechanicalHeading) + 2;
    // Both sizes are unsigned: without the test, a long previous summary would wrap the difference
    // to a huge budget instead of 0.
    const std::size_t budget = used < kSummaryChars ? kSummaryChars - used : 0;
    const std::string excerpts = truncate_tail(fmt::format("{}", fmt::join(lines, "\n")), budget);
    if (prev.empty()) return fmt::format("{}\n{}", kMechanicalHeading, excerpts);
    return fmt::format("{}\n\n{}\n{}", prev, kMechanicalHeading, excerpts);
}

}  // namespace velmora::fold_summary
