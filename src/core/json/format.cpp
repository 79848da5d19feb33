#include "core/json/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return n;
}

// The shortest digits of `v` and the decimal exponent of its first digit.
template <class F>
void append_shortest(std::string& out, F v, int max_int_digits) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // ryu's layout: k digits, decimal point after kk of them.
    const int k = static_cast<int>(digits.size());
    const int kk = exp10 + 1;
    if (kk >= k && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

// Whether any of eight bytes is a control character, a quote, a backslash or not ASCII.
bool special8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return (w & highs) != 0 || ((w - 0x20 * ones) & ~w & highs) != 0 || has_zero(w ^ ('"' * ones)) ||
           has_zero(w ^ ('\\' * ones));
}

#if defined(__SSE2__)
// The same for sixteen bytes: as signed bytes, control characters and bytes
// past ASCII are both below 0x20.
bool special16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(hit) != 0;
}
#endif

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    // One growth for a long string (a chunk of command output) instead of a chain of them.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            std::size_t j = i + 1;
            // Many bytes at a time while none needs a look of its own.
#if defined(__SSE2__)
            for (; j + 16 <= s.size() && !special16(s.data() + j); j += 16) {
            }
#endif
            for (std::uint64_t w; j + sizeof w <= s.size() && (std::memcpy(&w, s.data() + j, sizeof w), !special8(w));)
                j += sizeof w;
            while (j < s.size()) {
                const auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c >= 0x80) {
            // A run of valid sequences (a line of CJK text) goes in one append.
            std::size_t j = i;
            while (j < s.size()) {
                const auto b0 = static_cast<unsigned char>(s[j]);
                if (b0 < 0x80) break;
                // Three bytes led by E1..EC or EE..EF have no overlong or
                // surrogate form to rule out: checked here, not called for.
                if ((b0 & 0xF0) == 0xE0 && b0 != 0xE0 && b0 != 0xED && j + 2 < s.size() &&
                    (static_cast<unsigned char>(s[j + 1]) & 0xC0) == 0x80 &&
                    (static_cast<unsigned char>(s[j + 2]) & 0xC0) == 0x80) {
                    j += 3;
                    continue;
                }
                const std::size_t n = utf8_length(s, j);
                if (n == 0) break;
                j += n;
            }
            if (j == i) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.data() + i, j - i);
                i = j;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        ++i;
    }
    out += '"';
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

void append_double(std::string& out, double v) { append_shortest(out, v, 16); }
void append_float(std::string& out, float v) { append_shortest(out, v, 13); }

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace velmora::json::format
