#include "core/utf8_util.hpp"
#include "core/utf8_case.hpp"
#include "core/utf8_scan.hpp"

#include <locale.h>
#include <wctype.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace velmora::utf8_util {

Step decode_at(std::string_view text, std::size_t pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    char32_t cp;
    // Bounds of the second byte narrow the first range so that overlong forms,
    // surrogates and values above U+10FFFF end the subpart at once.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }

    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size()) return {kReplacement, i - pos, false};
        const unsigned char b = byte(i);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) return {kReplacement, i - pos, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

std::size_t ascii_end(std::string_view text, std::size_t from) noexcept {
    std::size_t i = from;
#if defined(__SSE2__)
    while (i + 16 <= text.size() &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))) == 0) {
        i += 16;
    }
#endif
    std::uint64_t word;
    while (i + sizeof word <= text.size()) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & 0x8080808080808080ull) break;
        i += sizeof word;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    return i;
}

std::size_t rfind_byte(std::string_view text, char byte, std::size_t end) noexcept {
    std::size_t i = std::min(end, text.size());
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(byte);
    for (; i >= 16; i -= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i - 16));
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want)));
        if (hits) return i - 16 + static_cast<std::size_t>(std::bit_width(hits)) - 1;
    }
#endif
    while (i > 0) {
        if (text[--i] == byte) return i;
    }
    return std::string_view::npos;
}

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = text.size(), i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a continuation byte is below -64 as a signed
    // byte; each lane counts up to 255 of them before they are summed.
    while (i + 16 <= text.size()) {
        __m128i counts = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= text.size(); ++k, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, _mm_set1_epi8(-64)));
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        n -= static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_extract_epi16(sums, 4));
    }
#endif
    std::uint64_t word;
    for (; i + sizeof word <= text.size(); i += sizeof word) {
        std::memcpy(&word, text.data() + i, sizeof word);
        // A continuation byte has its top bit set and the next one clear; the
        // multiply adds up the eight flags in the top byte.
        const std::uint64_t flags = (word & ~(word << 1) & 0x8080808080808080ull) >> 7;
        n -= static_cast<std::size_t>((flags * 0x0101010101010101ull) >> 56);
    }
    for (; i < text.size(); ++i) n -= (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    return n;
}

namespace {
inline unsigned char ascii_lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

void ascii_lower_into(std::string& out, std::string_view text) {
    out.resize(text.size());
    char* dst = out.data();
    std::size_t i = 0;
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (std::uint64_t w; i + sizeof w <= text.size(); i += sizeof w) {
        std::memcpy(&w, text.data() + i, sizeof w);
        // Per byte of the low seven bits: the top bit says ">= 'A'" and "> 'Z'";
        // a byte in A-Z (its own top bit clear) gains 0x20.
        const std::uint64_t low = w & ~highs;
        const std::uint64_t upper = (low + (0x80 - 'A') * ones) & ~(low + (0x7F - 'Z') * ones) & ~w & highs;
        w |= upper >> 2;
        std::memcpy(dst + i, &w, sizeof w);
    }
    for (; i < text.size(); ++i) dst[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i])));
}

namespace {

bool ifold_equal(const char* text, std::string_view needle) noexcept {
    for (std::size_t k = 0; k < needle.size(); ++k) {
        if (ascii_lower(static_cast<unsigned char>(text[k])) != static_cast<unsigned char>(needle[k])) return false;
    }
    return true;
}
}  // namespace

std::size_t ascii_ifind(std::string_view text, std::string_view needle, std::size_t from) noexcept {
    const std::size_t m = needle.size();
    if (text.size() < m || from > text.size() - m) return std::string_view::npos;
    if (m == 0) return from;
    const std::size_t last = text.size() - m;  // the last place a match can start
    std::size_t i = from;
#if defined(__SSE2__)
    // Candidates are places whose first and last bytes match; a lower-case
    // letter of the needle matches its byte with the 0x20 bit set.
    auto fold = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
    const auto f = static_cast<unsigned char>(needle.front()), l = static_cast<unsigned char>(needle.back());
    const __m128i f_or = _mm_set1_epi8(fold(f)), f_is = _mm_set1_epi8(static_cast<char>(f));
    const __m128i l_or = _mm_set1_epi8(fold(l)), l_is = _mm_set1_epi8(static_cast<char>(l));
    const std::string_view middle = m > 2 ? needle.substr(1, m - 2) : std::string_view();
    for (; i + 15 <= last; i += 16) {
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + m - 1));
        auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(_mm_or_si128(head, f_or), f_is), _mm_cmpeq_epi8(_mm_or_si128(tail, l_or), l_is))));
        for (; hits; hits &= hits - 1) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(hits));
            if (ifold_equal(text.data() + at + 1, middle)) return at;
        }
    }
#endif
    for (; i <= last; ++i) {
        if (ifold_equal(text.data() + i, needle)) return i;
    }
    return std::string_view::npos;
}

std::size_t first_invalid(std::string_view text) noexcept {
    for (std::size_t i = ascii_end(text); i < text.size(); i = ascii_end(text, i)) {
        const Step s = decode_at(text, i);
        if (!s.valid) return i;
        i += s.len;
    }
    return std::string_view::npos;
}

char* encode_to(char* out, char32_t cp) noexcept {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

void append(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(encode_to(bytes, cp) - bytes));
}

std::string to_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0;  // start of the pending valid run, copied in one piece
    for (std::size_t i = ascii_end(bytes); i < bytes.size(); i = ascii_end(bytes, i)) {
        const Step s = decode_at(bytes, i);
        if (!s.valid) {
            out.append(bytes.substr(run, i - run));
            append(out, kReplacement);
            run = i + s.len;
        }
        i += s.len;
    }
    out.append(bytes.substr(run));
    return out;
}

namespace {
locale_t c_utf8() {
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}
}  // namespace

bool is_alnum(char32_t cp) noexcept {
    if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
    const locale_t loc = c_utf8();
    return loc && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

void append_full_lower(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(std::tolower(static_cast<int>(cp))));
        return;
    }
    // Capital I with dot above is the one unconditional mapping to two characters.
    if (cp == 0x130) {
        out += "i\xCC\x87";
        return;
    }
    const locale_t loc = c_utf8();
    append(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
}

std::string to_lower(std::string_view text) {
    const locale_t loc = c_utf8();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The "C" mapping of ASCII, without a library call per byte.
            out.push_back(static_cast<char>(ascii_lower(c)));
            ++i;
            continue;
        }
        const Step s = decode_at(text, i);
        char32_t cp = s.cp;
        if (s.valid && loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
        append(out, cp);
        i += s.len;
    }
    return out;
}

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step s = decode_at(text, begin);
        if (!s.valid || !is_white_space(s.cp)) break;
        begin += s.len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const Step s = decode_at(text, start);
        if (!s.valid || start + s.len != end || !is_white_space(s.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace velmora::utf8_util
