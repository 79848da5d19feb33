#include "remote/telnet/prompt/prompt_text.hpp"

#include <vector>

#include "core/utf8_util.hpp"
#include "remote/telnet/prompt/pcre.hpp"

namespace velmora::telnet::prompt_text {

namespace {

// Compiled once per process, shared by every session.
struct Fixed {
    Pcre huawei_cursor_left{R"( \x1b\[\d+D)"};
    Pcre ansi_osc{R"(\x1b][^\x07\x1b]*(?:\x07|\x1b\\))"};
    Pcre ansi_csi{R"(\x1b\[[0-9;?]*[a-zA-Z])"};
    Pcre ansi_simple{R"(\x1b(?:[()][0-9A-Za-z]|[=>EM78c]))"};
};
const Fixed& fixed() {
    static const Fixed f;
    return f;
}

std::vector<std::string_view> split_lf(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find('\n', from);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

std::string join_lf(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back('\n');
        out.append(parts[i]);
    }
    return out;
}

bool blank(std::string_view s) { return utf8_util::trim(s).empty(); }

}  // namespace

std::string_view trim_end(std::string_view text) {
    std::size_t end = 0, pos = 0;
    while (pos < text.size()) {
        auto step = utf8_util::decode_at(text, pos);
        pos += step.len;
        if (!utf8_util::is_white_space(step.cp)) end = pos;
    }
    return text.substr(0, end);
}

std::string trim_line_ends(std::string_view text) {
    std::string out;
    bool first = true;
    for (auto piece : split_lf(text)) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(trim_end(piece));
    }
    return out;
}

std::string strip_backspaces(std::string_view text) {
    if (text.find('\b') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\b') out.push_back(c);
    }
    return out;
}

std::string render_backspaces(std::string_view text) {
    if (text.find('\b') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::vector<std::string_view> cells;  // one UTF-8 sequence each
    std::size_t cursor = 0;
    auto flush = [&] {
        for (auto cell : cells) out.append(cell);
        cells.clear();
        cursor = 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            flush();
            out.push_back('\n');
            ++i;
        } else if (text[i] == '\b') {
            if (cursor > 0) --cursor;
            ++i;
        } else {
            std::size_t len = 1;
            while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
            const auto cell = text.substr(i, len);
            if (cursor < cells.size()) {
                cells[cursor] = cell;
            } else {
                cells.push_back(cell);
            }
            ++cursor;
            i += len;
        }
    }
    flush();
    return out;
}

std::string normalize_command(std::string_view command) {
    std::string out(trim_end(command));
    out.push_back('\r');
    return out;
}

std::string strip_command_echo(std::string_view command, std::string_view output) {
    auto cleaned = strip_backspaces(output);
    auto cmd = utf8_util::trim(command);
    if (cmd.empty()) return cleaned;
    std::string_view view(cleaned);
    auto start = view.find_first_not_of("\r\n");
    if (start == std::string_view::npos) start = view.size();
    if (view.substr(start).starts_with(cmd)) {
        auto lf = view.find('\n', start);
        return lf == std::string_view::npos ? std::string() : std::string(view.substr(lf + 1));
    }
    return cleaned;
}

std::string extract_base_prompt(std::string_view prompt) {
    auto p = utf8_util::trim(prompt);
    if (!p.empty() && std::string_view("#$%>]").find(p.back()) != std::string_view::npos) p.remove_suffix(1);
    if (!p.empty() && (p.front() == '<' || p.front() == '[')) p.remove_prefix(1);
    return std::string(utf8_util::trim(p));
}

std::string normalize_linefeeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Longest of \r\r\r\n, \r\r\n, \r\n, \n\r first; a lone CR after.
        if (text.compare(i, 4, "\r\r\r\n") == 0) {
            out.push_back('\n');
            i += 4;
        } else if (text.compare(i, 3, "\r\r\n") == 0) {
            out.push_back('\n');
            i += 3;
        } else if (text.compare(i, 2, "\r\n") == 0 || text.compare(i, 2, "\n\r") == 0) {
            out.push_back('\n');
            i += 2;
        } else {
            out.push_back(text[i] == '\r' ? '\n' : text[i]);
            ++i;
        }
    }
    return out;
}

std::string strip_ansi_escape_codes(std::string_view text) {
    if (text.find('\x1b') == std::string_view::npos) return std::string(text);
    const auto& f = fixed();
    auto s = f.huawei_cursor_left.remove_all(text);
    s = f.ansi_osc.remove_all(s);
    s = f.ansi_csi.remove_all(s);
    return f.ansi_simple.remove_all(s);
}

std::optional<std::string> extract_prompt_line(std::string_view text) {
    auto clean = normalize_linefeeds(strip_ansi_escape_codes(text));
    auto parts = split_lf(clean);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        auto t = utf8_util::trim(*it);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> waiting_line(std::string_view text) {
    auto clean = normalize_linefeeds(strip_ansi_escape_codes(text));
    const auto lf = clean.rfind('\n');
    auto t = utf8_util::trim(std::string_view(clean).substr(lf == std::string::npos ? 0 : lf + 1));
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string strip_trailing_prompt(std::string_view prompt, std::string_view output) {
    if (prompt.empty()) return std::string(output);
    auto parts = split_lf(output);
    std::size_t last = parts.size();
    while (last > 0 && blank(parts[last - 1])) --last;
    if (last == 0) return std::string();
    const bool has_prompt = parts[last - 1].find(prompt) != std::string_view::npos;
    return join_lf(parts, has_prompt ? last - 1 : last);
}

}  // namespace velmora::telnet::prompt_text
