#include "core/json_util.hpp"

#include "core/hash_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora::json_util {
namespace {

// Reads 4 hex digits at `i`; -1 when there are not 4.
long read_hex4(std::string_view t, std::size_t i) {
    if (i + 4 > t.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hash_util::hex_digit_value(t[i + k]);
        if (d < 0) return -1;
        v = v << 4 | d;
    }
    return v;
}

// Reads the JSON string whose opening quote is at `i`; on success moves `i`
// past the closing quote. Nothing for a cut-off or invalid string.
std::optional<std::string> read_string(std::string_view t, std::size_t& i) {
    std::string out;
    std::size_t p = i + 1;
    while (p < t.size()) {
        const char c = t[p];
        if (c == '"') {
            i = p + 1;
            return out;
        }
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out += c;
            ++p;
            continue;
        }
        if (p + 1 >= t.size()) return std::nullopt;
        const char e = t[p + 1];
        p += 2;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                long cp = read_hex4(t, p);
                if (cp < 0) return std::nullopt;
                p += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Only a following low surrogate completes the character.
                    if (p + 2 > t.size() || t[p] != '\\' || t[p + 1] != 'u') return std::nullopt;
                    const long low = read_hex4(t, p + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8_util::append(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> parse_string_array_prefix(std::string_view text,
                                                                  const std::vector<std::string>& keys) {
    std::size_t at = std::string_view::npos;
    for (const auto& key : keys) {
        at = text.find(key);
        if (at != std::string_view::npos) break;
    }
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) return std::nullopt;

    std::vector<std::string> items;
    std::size_t i = open + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++i;
        } else if (c == '"') {
            auto s = read_string(text, i);
            if (!s) return items;
            items.push_back(std::move(*s));
        } else {
            if (c == ']' || !items.empty()) return items;
            return std::nullopt;
        }
    }
    return items;
}

}  // namespace velmora::json_util
