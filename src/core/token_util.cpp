/*
 * Estimates token counts from per-character weights and cuts texts to a token budget. Sums are
 * kept in thousandths of a token and compared with a budget scaled the same way, so rounding
 * happens only when a total is reported. The estimate has fast paths for ASCII and common
 * ideographs, which must add exactly what the weight table gives. Clamping measures the whole
 * text, takes a head and a tail, and measures both again for the marker.
 */
#include "core/token_util.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/utf8_util.hpp"

namespace velmora::token_util {
namespace {

// Thousandths of a token per character; ranges tested in order, ASCII first.
std::uint64_t weight(char32_t c) {
    if (c <= 0x7F) return 250;
    // Reached only above 0x7F, so this covers the accented Latin letters.
    if (c <= 0x24F) return 330;
    if (c >= 0x370 && c <= 0x4FF) return 500;
    if (c >= 0x590 && c <= 0x6FF) return 600;
    if ((c >= 0x900 && c <= 0x97F) || (c >= 0xE00 && c <= 0xE7F)) return 800;
    if (c >= 0x1100 && c <= 0x11FF) return 1200;
    if (c >= 0x3000 && c <= 0x303F) return 800;
    if (c >= 0x3040 && c <= 0x30FF) return 700;
    if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) return 1000;
    if ((c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF)) return 1200;
    if (c >= 0xF900 && c <= 0xFAFF) return 1000;
    if (c >= 0xFF00 && c <= 0xFFEF) return 800;
    if (c >= 0x1F000 && c <= 0x1FBFF) return 2000;
    if (c >= 0x20000 && c <= 0x3FFFF) return 1000;
    // Characters outside the ranges above, such as U+2026, count half a token.
    return 500;
}

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Scales a budget to thousandths: 10 becomes 10000. One too large to scale becomes kNoLimit, which
// the callers take as "return the whole text".
std::uint64_t milli_budget(std::uint64_t budget) {
    return budget > kNoLimit / 1000 ? kNoLimit : budget * 1000;
}

// Start of the character that ends at `end` (ill-formed bytes count alone).
std::size_t char_start_before(std::string_view text, std::size_t end) {
    // Needs end > 0. The step back covers at most three continuation bytes, as a UTF-8 character
    // has four bytes at most.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding forward confirms the guess. For C3 A9 with end 2, start is 0 and the length 2 fits.
    // For "a" followed by a stray 80, the length 1 does not reach end, so the stray byte stands
    // alone.
    const auto step = utf8_util::decode_at(text, start);
    return start + step.len == end ? start : end - 1;
}

}  // namespace

std::uint64_t estimate_text_tokens(std::string_view text) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    // 64 ASCII bytes at a time, without early exit inside a block, so it vectorises.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text.data()); i + 64 <= text.size(); i += 64) {
        unsigned char high = 0;
        for (std::size_t k = 0; k < 64; ++k) high |= p[i + k];
        // The block with a non-ASCII byte is not counted here; the loop below starts over at its
        // first byte.
        if (high & 0x80) break;
        sum += 64 * 250;
    }
    for (; i < text.size();) {
        // ASCII needs no decoding: eight bytes at a time while they are all ASCII.
        std::uint64_t word;
        // memcpy reads the word without any alignment demand, and the mask tests the top bit of
        // all eight bytes at once.
        if (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            sum += 8 * 250;
            i += 8;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            sum += 250;
            ++i;
            continue;
        }
        // The common CJK ideographs (U+5000..U+9FFF): no decoding, no range walk.
        if (lead >= 0xE5 && lead <= 0xE9 && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
            // Must equal the weight for U+4E00..U+9FFF. Lead byte E4 is not taken here because it
            // also covers U+4DC0..U+4DFF, which weigh 500.
            sum += 1000;
            i += 3;
            continue;
        }
        const auto step = utf8_util::decode_at(text, i);
        sum += weight(step.cp);
        i += step.len;
    }
    // Rounded down once, at the end: three ASCII characters make 750 and give 0, four give 1.
    return sum / 1000;
}

// Takes the weight from the table so that it agrees with the full estimate: 10 bytes give 2500 /
// 1000 = 2.
std::uint64_t estimate_ascii_tokens(std::size_t bytes) { return bytes * weight(U'a') / 1000; }

std::string_view take_text_tokens(std::string_view text, std::uint64_t budget) {
    const std::uint64_t limit = milli_budget(budget);
    if (limit == kNoLimit) return text;
    std::uint64_t sum = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto step = utf8_util::decode_at(text, i);
        sum += weight(step.cp);
        // Tested before i moves on, so the character that crosses the limit stays out. With a
        // budget of 1, "abcde" gives "abcd": the fifth letter would make 1250. The result is a
        // view into the caller's text.
        if (sum > limit) break;
        i += step.len;
    }
    return text.substr(0, i);
}

std::string_view take_text_tokens_tail(std::string_view text, std::uint64_t budget) {
    const std::uint64_t limit = milli_budget(budget);
    if (limit == kNoLimit) return text;
    std::uint64_t sum = 0;
    std::size_t begin = text.size();
    while (begin > 0) {
        const std::size_t start = char_start_before(text, begin);
        sum += weight(utf8_util::decode_at(text, start).cp);
        if (sum > limit) break;
        // Moves only by whole characters, so the tail does not begin in the middle of a
        // well-formed one.
        begin = start;
    }
    return text.substr(begin);
}

std::string clamp_text_tokens(std::string text, std::uint64_t budget) {
    const std::uint64_t total = estimate_text_tokens(text);
    if (budget >= total) return text;
    // budget < total, so neither product can overflow.
    const auto head = take_text_tokens(text, budget * 15 / 25);
    // A budget of 100 gives 60 to the head and 40 to the tail; each share is rounded down.
    const auto tail = take_text_tokens_tail(text, budget * 10 / 25);
    const std::uint64_t head_cost = estimate_text_tokens(head);
    const std::uint64_t tail_cost = estimate_text_tokens(tail);
    // The three estimates are rounded separately, so both subtractions are guarded against
    // wrapping below zero. With a total of 200, a head of 60 and a tail of 40, 100 are reported.
    std::uint64_t omitted = total > head_cost ? total - head_cost : 0;
    omitted = omitted > tail_cost ? omitted - tail_cost : 0;
    return fmt::format("{}\n… {} of {} tokens omitted …\n{}", head, omitted, total, tail);
}

}  // namespace velmora::token_util
