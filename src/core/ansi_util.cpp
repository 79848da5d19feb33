#include "core/ansi_util.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::ansi_util {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;

// Bytes kept as they are: everything but control characters, DEL and the lead
// byte of a possible C1 control.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; ++c) t[c] = c != 0x7F && c != 0xC2;
    return t;
}();
bool plain(unsigned char c) { return kPlain[c]; }

// Whether any of eight bytes may not be plain (a byte below 0x20, DEL or 0xC2).
bool special8(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool below_space = ((w - 0x20 * ones) & ~w & highs) != 0;
    return below_space || has_zero(w ^ (0x7F * ones)) || has_zero(w ^ (0xC2 * ones));
}

// The length of the leading run of 64-byte blocks holding only plain bytes;
// written without early exit inside a block so the compiler can vectorise it.
std::size_t plain_blocks(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + 64 <= text.size(); i += 64) {
        unsigned char bad = 0;
        for (std::size_t k = 0; k < 64; ++k) {
            const unsigned char c = p[i + k];
            bad |= static_cast<unsigned char>((c < 0x20) | (c == 0x7F) | (c == 0xC2));
        }
        if (bad) break;
    }
    return i;
}

// A byte strip_ansi drops or reads as the start of a sequence.
bool stripped_at(const unsigned char* p, std::size_t i, std::size_t n) {
    const unsigned char c = p[i];
    if (c == '\t' || c == '\n') return false;
    if (c < 0x20 || c == 0x7F) return true;
    return c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F;
}

}  // namespace

namespace {

#if defined(__SSE2__)
// One 64-byte block: whether it holds a suspect byte (below 0x20 but tab and
// newline, DEL, 0xC2); the bytes are or-ed into `high`. One mask per block.
bool suspect_block(const unsigned char* p, __m128i& high) {
    const __m128i below = _mm_set1_epi8(0x1F), tab = _mm_set1_epi8('\t'), nl = _mm_set1_epi8('\n');
    const __m128i del = _mm_set1_epi8(0x7F), c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    __m128i any = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        high = _mm_or_si128(high, v);
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, below), v);
        const __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, nl));
        any = _mm_or_si128(any, _mm_andnot_si128(kept, control));
        any = _mm_or_si128(any, _mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, c2)));
    }
    return _mm_movemask_epi8(any) != 0;
}
#endif

}  // namespace

bool is_clean(std::string_view text, bool* ascii) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    unsigned char high = 0;
    // Blocks of 64 looked at whole; only a block holding a suspect byte is
    // looked at byte by byte.
#if defined(__SSE2__)
    __m128i wide = _mm_setzero_si128();
    for (; i + 64 <= n; i += 64) {
        if (!suspect_block(p + i, wide)) continue;
        for (std::size_t k = i; k < i + 64; ++k) {
            if (stripped_at(p, k, n)) return false;
        }
    }
    if (_mm_movemask_epi8(wide) != 0) high = 0x80;
#else
    // Without early exit inside a block, so it vectorises; a byte's high bit
    // and bit 0 for a suspect byte fold into one mark per block.
    for (; i + 64 <= n; i += 64) {
        unsigned char seen = 0;
        for (std::size_t k = 0; k < 64; ++k) {
            const unsigned char c = p[i + k];
            const bool suspect = ((c < 0x20) & (c != '\t') & (c != '\n')) | (c == 0x7F) | (c == 0xC2);
            seen |= static_cast<unsigned char>((c & 0x80) | static_cast<unsigned char>(suspect));
        }
        high |= seen;
        if (!(seen & 1)) continue;
        for (std::size_t k = i; k < i + 64; ++k) {
            if (stripped_at(p, k, n)) return false;
        }
    }
#endif
    for (; i < n; ++i) {
        high |= p[i];
        if (stripped_at(p, i, n)) return false;
    }
    if (ascii) *ascii = (high & 0x80) == 0;
    return true;
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    // Most tool output has no control byte at all: copy the clean head at once.
    std::size_t i = plain_blocks(text);
    out.append(text.data(), i);
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n') {
            out += static_cast<char>(c);
            ++i;
        } else if (c == kEsc) {
            if (i + 1 >= n) break;
            const char kind = text[i + 1];
            i += 2;
            if (kind == '[') {
                // Parameters and intermediates up to the final byte 0x40-0x7E.
                while (i < n) {
                    const auto f = static_cast<unsigned char>(text[i++]);
                    if (f >= 0x40 && f <= 0x7E) break;
                }
            } else if (kind == ']') {
                // Ends at BEL, or at ESC (with a following "\" dropped as well).
                while (i < n) {
                    const char f = text[i++];
                    if (f == kBel) break;
                    if (f == kEsc) {
                        if (i < n && text[i] == '\\') ++i;
                        break;
                    }
                }
            }
            // Any other escape: ESC and the character after it are both gone.
            // A multi-byte character after ESC is dropped whole.
            else if (static_cast<unsigned char>(kind) >= 0xC0) {
                while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
            }
        } else if (c < 0x20 || c == 0x7F) {
            ++i;
        } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            i += 2;  // C1 control character U+0080..U+009F
        } else {
            // Copy the whole run of plain bytes at once.
            std::size_t end = i + 1;
            for (std::uint64_t w; end + 8 <= n && (std::memcpy(&w, text.data() + end, 8), !special8(w));) end += 8;
            while (end < n && plain(static_cast<unsigned char>(text[end]))) ++end;
            out.append(text.data() + i, end - i);
            i = end;
        }
    }
    return out;
}

}  // namespace velmora::ansi_util
