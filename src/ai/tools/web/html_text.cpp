/*
 * Turns a page of markup into plain text lines, and also tells whether a body is a page and what
 * its title is. html_to_text reads the title from the untouched page, then chains passes that each
 * build a new string from the one before: comments, dropped elements, block tags, other tags,
 * references, spaces, lines. The passes share no state, but their order matters, since an earlier
 * one removes what a later one would misread. An unclosed comment, element or tag stops its pass,
 * and the rest is copied unchanged.
 */
#include "ai/tools/web/html_text.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "core/utf8_util.hpp"

namespace velmora::html_text {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Folds ASCII only and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// `needle` is lower case.
bool ci_at(std::string_view text, std::size_t at, std::string_view needle) {
    // Checked once up front, so the loop can index without a bounds test.
    if (at + needle.size() > text.size()) return false;
    for (std::size_t i = 0; i < needle.size(); ++i)
        if (lower(text[at + i]) != needle[i]) return false;
    return true;
}
std::size_t ci_find(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty() || text.size() < needle.size()) return npos;
    // The sum on the left avoids an unsigned subtraction that could wrap; a `from` at or past the
    // end simply yields npos.
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (lower(text[i]) == needle[0] && ci_at(text, i, needle)) return i;
    }
    return npos;
}

// "<!--" up to the next "-->", all removed.
std::string drop_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find("<!--", pos);
        if (open == npos) break;
        // The search starts behind the four bytes of "<!--", so its own dashes cannot serve as the
        // end. In "a<!--x-->b" the opening is at 1 and the close at 6, `pos` becomes 9 and the
        // result is "ab".
        const std::size_t close = text.find("-->", open + 4);
        if (close == npos) break;  // no later comment can close either
        out.append(text.substr(pos, open - pos));
        pos = close + 3;
    }
    out.append(text.substr(pos));
    return out;
}

// "<{name}" at a word boundary, its tag, its content and the first
// "</{name}" followed by optional white space and ">", all removed.
std::string drop_element(std::string_view text, std::string_view name) {
    // Formatted: "<" + a new string makes gcc 12 at -O3 warn falsely in that
    // operator's insert at the front.
    const std::string open_needle = fmt::format("<{}", name);
    const std::string close_needle = fmt::format("</{}", name);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // `from` is where the search resumes, `pos` the first byte not yet copied. They part when a
    // match is rejected: `from` moves on while `pos` stays, so the rejected text is still copied
    // later.
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = ci_find(text, open_needle, from);
        if (open == npos) break;
        const std::size_t after = open + open_needle.size();
        // Looking for "head" also hits "<header>"; the "e" that follows is a word character, so
        // the match is refused. Without this test a page header would be cut out up to the next
        // "</head>".
        if (after < text.size() && is_word(text[after])) {
            from = open + 1;
            continue;
        }
        const std::size_t gt = text.find('>', after);
        if (gt == npos) break;
        // The first closing tag; when there is none, no later opening closes either.
        std::size_t end = npos;
        // A candidate such as "</scripts>" fails the ">" test and the search goes on one byte
        // later, while "</script  >" is accepted.
        for (std::size_t c = ci_find(text, close_needle, gt + 1); c != npos; c = ci_find(text, close_needle, c + 1)) {
            std::size_t j = c + close_needle.size();
            while (j < text.size() && is_ascii_space(text[j])) ++j;
            if (j < text.size() && text[j] == '>') {
                end = j + 1;
                break;
            }
        }
        if (end == npos) break;
        out.append(text.substr(pos, open - pos));
        pos = from = end;
    }
    out.append(text.substr(pos));
    return out;
}

// Names must be lower case, as ci_find folds only the text. The passes run in this order, so a
// "<svg" inside a script string is gone before svg elements are looked for. Dropping "head" also
// removes the title, which is why html_to_text reads that first.
constexpr std::array<std::string_view, 7> kDropped = {"script", "style", "noscript", "svg", "template", "iframe", "head"};
// Lower case, as is_block compares them with a folded word. The longest, "blockquote" and
// "figcaption", have 10 letters.
constexpr std::array<std::string_view, 33> kBlocks = {
    "p",  "div",     "br",      "li",     "ul",     "ol",   "tr",   "td",    "th",         "table",   "h1",
    "h2", "h3",      "h4",      "h5",     "h6",     "section", "article", "header", "footer", "nav", "main",
    "aside", "blockquote", "pre", "hr",   "dd",     "dt",   "dl",   "figure", "figcaption", "summary", "details"};

bool is_block(std::string_view word) {
    // Longer than the longest entry of kBlocks, so it cannot match; a longer name added there
    // needs a higher limit here.
    if (word.size() > 10) return false;
    std::string low;
    for (char c : word) low += lower(c);
    for (auto b : kBlocks)
        if (b == low) return true;
    return false;
}

// Opening and closing block tags as line breaks, every other tag as a space.
std::string replace_tags(std::string_view text, bool blocks) {
    // One call handles one kind of tag. With `blocks` set, other tags are kept for a second call;
    // without it, whatever tags are left become spaces.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            const std::size_t next = text.find('<', i);
            const std::size_t stop = next == npos ? text.size() : next;
            out.append(text.substr(i, stop - i));
            i = stop;
            continue;
        }
        std::size_t body = i + 1;
        if (blocks) {
            // Skipping the slash lets "</p>" and "<p>" give the same line break.
            if (body < text.size() && text[body] == '/') ++body;
            std::size_t k = body;
            while (k < text.size() && is_word(text[k])) ++k;
            // An empty name, as in "<!doctype" or "a < b", or a name that is no block: just the
            // "<" is emitted, and the rest follows as ordinary text in the next rounds.
            if (k == body || !is_block(text.substr(body, k - body))) {
                out += '<';
                ++i;
                continue;
            }
        } else if (body >= text.size() || text[body] == '>') {
            out += '<';
            ++i;
            continue;
        }
        const std::size_t gt = text.find('>', body);
        if (gt == npos) break;  // no later tag can end either
        out += blocks ? '\n' : ' ';
        i = gt + 1;
    }
    // substr throws for a start past the end, while a start equal to the size gives the empty tail
    // that is normal after a full scan.
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// Runs of spaces, tabs, CR, FF, VT and U+00A0 as one space.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The byte length of the space found at `i`, zero when there is none. U+00A0 is the two
        // bytes C2 A0 in UTF-8 and must be consumed as a pair.
        std::size_t len = 0;
        // The line feed is left out because it carries the block structure that tidy_lines splits
        // on.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') len = 1;
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') len = 2;
        if (len) {
            if (!in_run) out += ' ';
            in_run = true;
            i += len - 1;
        } else {
            out += c;
            in_run = false;
        }
    }
    return out;
}

// Lines trimmed, no empty line kept, the whole trimmed.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a line feed ends at the end of the text; `pos` then passes the size
        // and the loop stops.
        if (nl == npos) nl = text.size();
        const std::string_view line = utf8_util::trim(text.substr(pos, nl - pos));
        if (!line.empty()) {
            // The separator goes before a kept line rather than after it, so none trails at the
            // end.
            if (!out.empty()) out += '\n';
            out.append(line);
        }
        pos = nl + 1;
    }
    return std::string(utf8_util::trim(out));
}

// `from` must not be empty, or `pos` would never advance. Inserted text is not scanned again,
// because the search runs on the old string while the new one is built beside it.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    if (at == npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (; at != npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(text, pos, npos);
    text = std::move(out);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "&#x{hex};" and "&#{decimal};" as their character; one that names no
// character (over 32 bits, a surrogate, above U+10FFFF) vanishes.
std::string decode_numeric(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    std::size_t at = text.find("&#");
    while (at != npos) {
        std::size_t j = at + 2;
        const bool hex = j < text.size() && text[j] == 'x';
        if (hex) ++j;
        const std::size_t digits = j;
        std::uint64_t value = 0;
        bool overflow = false;
        // Once over 32 bits, `value` is frozen but digits are still consumed, so the whole
        // reference can be removed. Before each step it is at most 0xFFFFFFFF, so times 16 plus 15
        // still fits 64 bits. "&#x41;" gives 4 * 16 + 1 = 65, the letter A.
        while (j < text.size()) {
            const int d = hex ? hex_digit(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
            if (d < 0) break;
            if (!overflow) {
                value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
                overflow = value > 0xFFFFFFFFull;
            }
            ++j;
        }
        // No digits or no ";" means this is not a reference: it stays as text, since `pos` is not
        // moved.
        if (j == digits || j >= text.size() || text[j] != ';') {
            at = text.find("&#", at + 1);
            continue;
        }
        out.append(text.substr(pos, at - pos));
        if (!overflow && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
            utf8_util::append(out, static_cast<char32_t>(value));
        }
        // Moves past the ";" whether or not a character was appended, which is how an impossible
        // one vanishes.
        pos = j + 1;
        at = text.find("&#", pos);
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

bool looks_like_html(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto step = utf8_util::decode_at(text, pos);
        if (!step.valid || !utf8_util::is_white_space(step.cp)) break;
        pos += step.len;
    }
    std::string sample;
    // Counts characters, not bytes, so the sample may be longer than 512 bytes. The loop relies on
    // step.len being at least one, even for a byte that does not decode.
    for (std::size_t chars = 0; pos < text.size() && chars < 512; ++chars) {
        const auto step = utf8_util::decode_at(text, pos);
        for (std::size_t i = 0; i < step.len; ++i) sample += lower(text[pos + i]);
        pos += step.len;
    }
    return sample.starts_with("<!doctype html") || sample.starts_with("<html") || sample.find("<head") != npos ||
           sample.find("<body") != npos;
}

std::optional<std::string> extract_title(std::string_view page) {
    const std::size_t open = ci_find(page, "<title", 0);
    if (open == npos) return std::nullopt;
    // 6 is the length of "<title"; attributes up to the ">" are skipped.
    const std::size_t gt = page.find('>', open + 6);
    if (gt == npos) return std::nullopt;
    const std::size_t close = ci_find(page, "</title>", gt + 1);
    if (close == npos) return std::nullopt;
    // Decoded before the white space is collapsed, so a space written as "&#32;" is collapsed too.
    const std::string decoded = decode_entities(page.substr(gt + 1, close - gt - 1));
    // White space collapsed to single spaces, trimmed.
    std::string title;
    std::string_view rest = decoded;
    std::size_t i = 0;
    // Start of the word being read, or npos between words. `flush` appends that word with a space
    // before it unless it is the first, so "  A  B " becomes "A B".
    std::size_t word = npos;
    auto flush = [&](std::size_t end) {
        if (word == npos) return;
        if (!title.empty()) title += ' ';
        title.append(rest.substr(word, end - word));
        word = npos;
    };
    while (i < rest.size()) {
        const auto step = utf8_util::decode_at(rest, i);
        if (step.valid && utf8_util::is_white_space(step.cp)) {
            flush(i);
        } else if (word == npos) {
            word = i;
        }
        i += step.len;
    }
    // The last word may have no white space behind it to trigger the flush.
    flush(rest.size());
    if (title.empty()) return std::nullopt;
    return title;
}

std::string html_to_text(std::string_view page) {
    const auto title = extract_title(page);
    // Comments go first: a "<script" inside one would otherwise open an element reaching to a
    // "</script>" outside it.
    std::string text = drop_comments(page);
    for (auto name : kDropped) text = drop_element(text, name);
    // Blocks must come before the other tags, as the second call would turn them into spaces.
    // "<p>Hi <b>you</b></p>" becomes a line break, "Hi <b>you</b>" and a line break, then the
    // inner tags become spaces, and the later passes leave "Hi you".
    text = replace_tags(text, true);
    text = replace_tags(text, false);
    // Decoded only once the tags are gone, so "&lt;b&gt;" survives as the visible text "<b>".
    // Spaces are collapsed afterwards because references can produce them.
    text = decode_entities(text);
    text = collapse_spaces(text);
    text = tidy_lines(text);
    if (title && !text.starts_with(*title)) return "# " + *title + "\n" + text;
    return text;
}

std::string decode_entities(std::string_view input) {
    std::string text(input);
    if (text.find('&') == npos) return text;
    static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
        {"&nbsp;", " "},         {"&lt;", "<"},           {"&gt;", ">"},           {"&quot;", "\""},
        {"&#39;", "'"},          {"&apos;", "'"},         {"&ldquo;", "\u201C"},   {"&rdquo;", "\u201D"},
        {"&hellip;", "\u2026"},  {"&mdash;", "\u2014"},   {"&middot;", "\u00B7"},  {"&copy;", "\u00A9"},
    };
    for (const auto& [from, to] : kNamed) replace_all(text, from, to);
    text = decode_numeric(text);
    // Must stay last: "&amp;lt;" has to end as the literal "&lt;", but decoding "&amp;" first
    // would let the other replacements turn it into "<".
    replace_all(text, "&amp;", "&");
    return text;
}

}  // namespace velmora::html_text
