/*
 * Converts little-endian UTF-16 from channel messages to UTF-8 and counts the UTF-16 units a UTF-8
 * text needs. The strict and lossy conversions share decode and differ only at unpaired
 * surrogates.
 */
#include "protocol/rdp/channel/utf16.hpp"

#include "core/utf8_util.hpp"

namespace velmora::rdp::channel {

namespace {

std::optional<std::string> decode(ByteView bytes, bool lossy) {
    std::string out;
    std::size_t n = bytes.size() / 2;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char32_t u = char32_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                char32_t lo = char32_t(bytes[2 * i + 2] | (bytes[2 * i + 3] << 8));
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    utf8_util::append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // Only the high surrogate is replaced; the unit after it is decoded on its own next.
            if (!lossy) return std::nullopt;
            u = utf8_util::kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            if (!lossy) return std::nullopt;
            u = utf8_util::kReplacement;
        }
        utf8_util::append(out, u);
    }
    return out;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(ByteView bytes) { return decode(bytes, false); }

// The dereference holds because decode returns nothing only in strict mode.
std::string utf16_to_utf8_lossy(ByteView bytes) { return *decode(bytes, true); }

std::size_t utf16_units(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto step = utf8_util::decode_at(text, pos);
        pos += step.len;
        // Code points above 0xFFFF need a surrogate pair.
        n += step.cp > 0xFFFF ? 2 : 1;
    }
    return n;
}

}  // namespace velmora::rdp::channel
