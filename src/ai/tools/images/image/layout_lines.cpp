/*
 * Tidies transcribed text and joins parts whose edges repeat each other. Lines are handled as
 * views into the caller's strings, which must stay alive until the result is built. stitch
 * compares the keys of non-blank lines at the end of the text so far with those at the start of
 * the next part, cuts the old text where the best match begins, appends the part whole and passes
 * the joined text through clean.
 */
#include "ai/tools/images/image/layout_lines.hpp"

#include <algorithm>
#include <optional>

#include "core/utf8_case.hpp"
#include "core/utf8_util.hpp"

namespace velmora::layout_lines {

namespace {

constexpr std::size_t kEdgeLines = 12;

// Split at "\n", a "\r" before it dropped, no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // A "\r" at the very end of the text, with no "\n" after it, stays on its line here.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return out;
}

bool blank(std::string_view line) { return utf8_util::trim(line).empty(); }

std::string_view trim_end(std::string_view line) {
    // The trimmed text starts inside the line, so its end is the line's new end.
    const std::string_view t = utf8_util::trim(line);
    // An empty result need not point into line, so the pointer arithmetic below is kept for
    // non-empty text.
    if (t.empty()) return line.substr(0, 0);
    return line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
}

// Counts characters, not bytes, so three CJK characters count as 3 rather than 9.
std::size_t key_chars(std::string_view key) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < key.size(); ++n) pos += utf8_util::decode_at(key, pos).len;
    return n;
}

}  // namespace

// "Total: 42" and "total 42." both give "total42". Ill-formed bytes are skipped.
std::string line_key(std::string_view line) {
    std::string key;
    for (std::size_t pos = 0; pos < line.size();) {
        const auto step = utf8_util::decode_at(line, pos);
        pos += step.len;
        if (step.valid && utf8_util::is_alnum(step.cp)) utf8_util::append_full_lower(key, step.cp);
    }
    return key;
}

std::string clean(std::string_view text) {
    std::vector<std::string_view> kept;
    for (std::string_view line : split_lines(text)) {
        line = trim_end(line);
        const bool is_blank = blank(line);
        // A blank line survives only right after a non-blank one, which drops leading blanks and
        // collapses runs.
        if (is_blank && (kept.empty() || blank(kept.back()))) continue;
        kept.push_back(is_blank ? std::string_view() : line);
    }
    while (!kept.empty() && blank(kept.back())) kept.pop_back();
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '\n';
        out += kept[i];
    }
    return out;
}

std::string stitch(const std::vector<std::string>& parts) {
    std::vector<std::string_view> out;
    for (const std::string& part : parts) {
        const auto lines = split_lines(part);
        if (out.empty()) {
            out.insert(out.end(), lines.begin(), lines.end());
            continue;
        }
        // The tail's entries, oldest first: position in `out` and key.
        std::vector<std::pair<std::size_t, std::string>> tail;
        for (std::size_t i = out.size(); i-- > 0 && tail.size() < kEdgeLines;) {
            if (!blank(out[i])) tail.emplace_back(i, line_key(out[i]));
        }
        std::reverse(tail.begin(), tail.end());
        std::vector<std::string> head;
        for (std::size_t i = 0; i < lines.size() && head.size() < kEdgeLines; ++i) {
            if (!blank(lines[i])) head.push_back(line_key(lines[i]));
        }
        std::optional<std::size_t> cut;
        std::size_t best = 0;
        for (std::size_t t = 0; t < tail.size() && !head.empty(); ++t) {
            std::size_t k = 0;
            while (t + k < tail.size() && k < head.size() && tail[t + k].second == head[k]) ++k;
            // One matching line counts only if its key is longer than three characters, so a lone
            // "12" cuts nothing.
            const bool accepted = k >= 2 || (k == 1 && key_chars(head[0]) > 3);
            // Strictly longer, so on a tie the earliest position stays.
            if (accepted && k > best) {
                best = k;
                cut = tail[t].first;
            }
        }
        // With a tail of A, B, C, D and a head of C, D, E, the cut falls at C and the result is A,
        // B, C, D, E. Old lines after the match go too, even if they did not match.
        if (cut) out.resize(*cut);
        out.insert(out.end(), lines.begin(), lines.end());
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) joined += '\n';
        joined += out[i];
    }
    return clean(joined);
}

}  // namespace velmora::layout_lines
