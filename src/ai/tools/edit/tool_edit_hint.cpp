#include "ai/tools/edit/tool_edit_hint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ai/tools/edit/edit_replace.hpp"
#include "core/utf8_util.hpp"

namespace velmora::tool_edit_hint {

namespace {

std::optional<char> plain_of(char32_t cp) {
    switch (cp) {
        case 0x00A0: case 0x2007: case 0x202F: case 0x3000: return ' ';
        case 0x2010: case 0x2011: case 0x2013: case 0x2014: case 0x2212: return '-';
        case 0x00B4: case 0x2018: case 0x2019: case 0x2032: return '\'';
        case 0x201C: case 0x201D: case 0x2033: return '"';
        default: return std::nullopt;
    }
}

// The text with every look-alike character made its plain counterpart;
// `changed` tells whether any was.
std::string fold(std::string_view text, bool& changed) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = utf8_util::decode_at(text, pos);
        if (auto plain = step.valid ? plain_of(step.cp) : std::nullopt) {
            out += *plain;
            changed = true;
        } else {
            out.append(text.substr(pos, step.len));
        }
        pos += step.len;
    }
    return out;
}

constexpr std::string_view kConfusable =
    "; the difference seems limited to confusable characters (quotes/dashes/spaces); old_string must be copied "
    "character by character from the file, re-run file_read to verify";
constexpr std::string_view kFallback = "; re-run file_read to get the current content and retry";

}  // namespace

std::string not_found_hint(std::string_view text, std::string_view old_string) {
    bool old_folded = false;
    bool text_folded = false;
    const std::string fo = fold(old_string, old_folded);
    const std::string fn = fold(text, text_folded);
    if ((old_folded || text_folded) && fn.find(fo) != std::string::npos) return std::string(kConfusable);

    std::optional<std::string_view> anchor;
    for (std::string_view line : edit_replace::split_lines(old_string)) {
        const std::string_view t = utf8_util::trim(line);
        if (t.size() >= 4) {
            anchor = t;
            break;
        }
    }
    if (!anchor) return std::string(kFallback);
    std::vector<std::string> hits;
    const auto lines = edit_replace::split_lines(text);
    for (std::size_t i = 0; i < lines.size() && hits.size() < 3; ++i) {
        const std::string_view t = utf8_util::trim(lines[i]);
        if (t == *anchor || lines[i].find(*anchor) != std::string_view::npos) {
            hits.push_back(fmt::format("line {}: {}", i + 1, truncate_line(t)));
        }
    }
    if (hits.empty()) return std::string(kFallback);
    return fmt::format(
        "; similar content found at {}; the file may have changed since it was read, re-run file_read and retry with "
        "the exact text",
        fmt::join(hits, ", "));
}

std::vector<std::uint64_t> match_line_numbers(std::string_view text, std::string_view pattern) {
    std::vector<std::uint64_t> out;
    if (pattern.empty()) return out;
    std::uint64_t line = 1;
    std::size_t counted = 0;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + pattern.size())) {
        line += static_cast<std::uint64_t>(std::count(text.begin() + counted, text.begin() + at, '\n'));
        counted = at;
        out.push_back(line);
    }
    return out;
}

std::string format_line_numbers(const std::vector<std::uint64_t>& lines) {
    const std::size_t shown = std::min<std::size_t>(lines.size(), 3);
    std::string joined = fmt::format("{}", fmt::join(lines.begin(), lines.begin() + shown, ", "));
    if (lines.size() > 3) return joined + " etc.";
    return joined;
}

std::string truncate_line(std::string_view line) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; pos < line.size(); ++chars) {
        if (chars == 120) return std::string(line.substr(0, pos)) + "\u2026";
        pos += utf8_util::decode_at(line, pos).len;
    }
    return std::string(line);
}

}  // namespace velmora::tool_edit_hint
