/*
 * Wraps spdlog's pattern formatter so that a message reaches the sinks with its control characters
 * written out as visible text. Messages with nothing to escape are formatted untouched; the others
 * are formatted from a copy whose payload is the escaped text. Only the payload is escaped, before
 * the pattern adds its own parts and the line end.
 */
#include "base/system/log_escape.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace velmora {

namespace {

bool is_c0(unsigned char c) { return c < 0x20 || c == 0x7f; }
// U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f in UTF-8, so a lone 0xc2 at the end of the
// text is not a match.
bool is_c1_at(std::string_view t, std::size_t i) {
    return static_cast<unsigned char>(t[i]) == 0xc2 && i + 1 < t.size() &&
           static_cast<unsigned char>(t[i + 1]) >= 0x80 && static_cast<unsigned char>(t[i + 1]) <= 0x9f;
}

bool needs_escape(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (is_c0(static_cast<unsigned char>(t[i])) || is_c1_at(t, i)) return true;
    return false;
}

class EscapingFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string_view payload(msg.payload.data(), msg.payload.size());
        if (!needs_escape(payload)) {
            inner_.format(msg, dest);
            return;
        }
        auto text = escape_log_controls(payload);
        auto copy = msg;
        // A view only: `text` must live until the inner format call returns.
        copy.payload = spdlog::string_view_t(text.data(), text.size());
        inner_.format(copy, dest);
        // The colour sink reads the level's range from the message it passed in.
        msg.color_range_start = copy.color_range_start;
        msg.color_range_end = copy.color_range_end;
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EscapingFormatter>(); }

private:
    spdlog::pattern_formatter inner_;
};

}  // namespace

std::string escape_log_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (is_c1_at(text, i)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (!is_c0(c)) {
            out += text[i];
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

void escape_log_lines(spdlog::logger& logger) { logger.set_formatter(std::make_unique<EscapingFormatter>()); }

}  // namespace velmora
