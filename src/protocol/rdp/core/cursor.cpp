/*
 * Holds the writer's text encoding and its patches of bytes already written. Patches never grow
 * the buffer; they serve fields such as lengths, which are known only after what follows them.
 */
#include "protocol/rdp/core/cursor.hpp"

#include "core/utf8_util.hpp"

namespace velmora::rdp {

void WriteCursor::write_utf16_le(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto step = utf8_util::decode_at(text, pos);
        pos += step.len;
        char32_t c = step.cp;
        if (c <= 0xFFFF) {
            write_u16_le(std::uint16_t(c));
        } else {
            // Example: U+1F600 leaves 0xF600, whose upper part 0x3D gives 0xD83D and whose low ten
            // bits 0x200 give 0xDE00.
            c -= 0x10000;
            write_u16_le(std::uint16_t(0xD800 + (c >> 10)));
            write_u16_le(std::uint16_t(0xDC00 + (c & 0x3FF)));
        }
    }
}

void WriteCursor::write_utf16_le_padded(std::string_view text, std::size_t size) {
    std::size_t start = buf_.size();
    write_utf16_le(text);
    std::size_t used = buf_.size() - start;
    // The size is in bytes, not characters: "ab" in a field of 8 uses 4 and gets 4 zeros.
    if (used > size) fail(RdpError::Encoding, "utf16 field overflow: {} > {}", used, size);
    write_zeros(size - used);
}

void WriteCursor::patch_u16_le(std::size_t offset, std::uint16_t v) {
    // Compared by subtraction, so that a huge offset cannot wrap around and pass.
    if (offset > buf_.size() || buf_.size() - offset < 2)
        fail(RdpError::Encoding, "patch {}+{} beyond {}", offset, 2, buf_.size());
    buf_[offset] = std::uint8_t(v);
    buf_[offset + 1] = std::uint8_t(v >> 8);
}

void WriteCursor::patch_u16_be(std::size_t offset, std::uint16_t v) {
    if (offset > buf_.size() || buf_.size() - offset < 2)
        fail(RdpError::Encoding, "patch {}+{} beyond {}", offset, 2, buf_.size());
    buf_[offset] = std::uint8_t(v >> 8);
    buf_[offset + 1] = std::uint8_t(v);
}

void WriteCursor::patch_u8(std::size_t offset, std::uint8_t v) {
    if (offset >= buf_.size()) fail(RdpError::Encoding, "patch {}+{} beyond {}", offset, 1, buf_.size());
    buf_[offset] = v;
}

}  // namespace velmora::rdp
