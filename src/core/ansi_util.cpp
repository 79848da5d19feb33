#include "core/ansi_util.hpp"

namespace velmora::ansi_util {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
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
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

}  // namespace velmora::ansi_util
