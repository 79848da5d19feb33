#include "ai/tools/edit/edit_replace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/tools/edit/tool_edit_hint.hpp"

namespace velmora::edit_replace {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool has_bom(std::string_view text) { return text.size() >= 3 && text.substr(0, 3) == kBom; }

// CRLF when the body's first LF follows a CR; LF in every other case.
std::string_view line_ending_of(std::string_view body) {
    const std::size_t nl = body.find('\n');
    if (nl != std::string_view::npos && nl > 0 && body[nl - 1] == '\r') return "\r\n";
    return "\n";
}
}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return lines;
}

std::string_view strip_bom(std::string_view text) { return has_bom(text) ? text.substr(3) : text; }

Normalized normalize_eol(std::string_view body) {
    Normalized out;
    out.text.reserve(body.size());
    std::size_t from = 0;
    for (std::size_t at = body.find("\r\n"); at != std::string_view::npos; at = body.find("\r\n", from)) {
        out.text.append(body.substr(from, at - from));
        out.joined.push_back(out.text.size());
        out.text += '\n';
        from = at + 2;
    }
    out.text.append(body.substr(from));
    return out;
}

std::uint64_t Normalized::body_offset(std::uint64_t at) const {
    // Each joined pair before `at` stood for one more byte of the body.
    return at + static_cast<std::uint64_t>(std::lower_bound(joined.begin(), joined.end(), at) - joined.begin());
}

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::optional<std::uint64_t> first_match_line(std::string_view text, std::string_view old_string) {
    if (old_string.empty()) return std::nullopt;
    const Normalized n = normalize_eol(strip_bom(text));
    const std::string o = crlf_to_lf(old_string);
    const std::size_t at = n.text.find(o);
    if (at == std::string::npos) return std::nullopt;
    return 1 + static_cast<std::uint64_t>(std::count(n.text.begin(), n.text.begin() + at, '\n'));
}

std::variant<Applied, std::string> apply_one(std::string_view text, std::string_view label, std::string_view old_string,
                                             std::string_view new_string, bool replace_all) {
    const bool bom = has_bom(text);
    const std::string_view body = bom ? text.substr(3) : text;
    const Normalized n = normalize_eol(body);
    const std::string o = crlf_to_lf(old_string);
    std::vector<std::size_t> hits;
    if (!o.empty()) {
        for (std::size_t at = n.text.find(o); at != std::string::npos; at = n.text.find(o, at + o.size())) {
            hits.push_back(at);
        }
    }
    if (hits.empty()) return fmt::format("old_string not found in {}{}", label, tool_edit_hint::not_found_hint(n.text, o));
    if (hits.size() > 1 && !replace_all) {
        return fmt::format("old_string matched {} times in {} (lines {}); make it unique or set replace_all=true",
                           hits.size(), label,
                           tool_edit_hint::format_line_numbers(tool_edit_hint::match_line_numbers(n.text, o)));
    }
    const std::string_view eol = line_ending_of(body);
    std::string r;
    for (char c : crlf_to_lf(new_string)) {
        if (c == '\n') r += eol;
        else r += c;
    }
    const std::size_t used = replace_all ? hits.size() : 1;
    Applied out;
    out.text.reserve(text.size() + used * r.size());
    if (bom) out.text += kBom;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < used; ++i) {
        const std::uint64_t from = n.body_offset(hits[i]);
        out.text.append(body.substr(last, from - last));
        out.text += r;
        last = n.body_offset(hits[i] + o.size());
    }
    out.text.append(body.substr(last));
    out.count = used;
    return out;
}

}  // namespace velmora::edit_replace
