// ZGFX (RDP 8.0 bulk compression) in the RDP_SEGMENTED_DATA framing. One
// context per stream: its history carries over from message to message.
#pragma once

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

class ZgfxContext {
public:
    static constexpr std::size_t kHistory = 2500000;
    static constexpr std::size_t kSegmentMax = 65536;
    // A multipart message declaring more than this is refused before decoding.
    static constexpr std::size_t kDeclaredMax = 64u << 20;

    ZgfxContext() : history_(kHistory, 0) {}

    Bytes decompress_segment(ByteView segment);
    void history_write(ByteView bytes);
    std::size_t position() const noexcept { return pos_; }

private:
    void history_put(std::uint8_t b) noexcept {
        history_[pos_] = b;
        if (++pos_ == kHistory) pos_ = 0;
    }
    void copy_match(Bytes& out, std::size_t distance, std::size_t length);

    Bytes history_;
    std::size_t pos_ = 0;
};

namespace zgfx {
Bytes decompress(ZgfxContext& ctx, ByteView data);
}

}  // namespace velmora::rdp
