// Bulk decompression of slow-path data PDUs and fast-path updates: MPPC with
// 8K and 64K histories, NCRUSH, XCRUSH and the dispatcher over the flags byte.
#pragma once

#include <memory>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

inline constexpr std::uint8_t PACKET_COMPRESSED = 0x20;
inline constexpr std::uint8_t PACKET_AT_FRONT = 0x40;
inline constexpr std::uint8_t PACKET_FLUSHED = 0x80;

// The input itself when nothing was compressed, else an owned copy of the
// bytes just written into a history.
class BulkOutput {
public:
    static BulkOutput borrowed(ByteView in) {
        BulkOutput o;
        o.view_ = in;
        o.borrowed_ = true;
        return o;
    }
    static BulkOutput owned(Bytes bytes) {
        BulkOutput o;
        o.owned_ = std::move(bytes);
        o.view_ = o.owned_;
        return o;
    }
    // A moved vector keeps its buffer, so the view stays valid.
    BulkOutput(BulkOutput&& other) noexcept
        : owned_(std::move(other.owned_)), view_(other.view_), borrowed_(other.borrowed_) {}
    BulkOutput& operator=(BulkOutput&& other) noexcept {
        owned_ = std::move(other.owned_);
        view_ = other.view_;
        borrowed_ = other.borrowed_;
        return *this;
    }
    ByteView view() const noexcept { return view_; }
    bool is_borrowed() const noexcept { return borrowed_; }

private:
    BulkOutput() = default;
    Bytes owned_;
    ByteView view_;
    bool borrowed_ = false;
};

struct MppcContext {
    MppcContext() : history(65536, 0) {}
    Bytes history;
    std::size_t history_offset = 0;
    std::size_t history_size = 65536;
    bool rdp5 = true;
};

struct XcrushContext {
    static constexpr std::size_t kHistory = 2000000;
    // Zeroed on first use: a connection whose server compresses otherwise
    // never needs these two megabytes.
    Bytes history;
    std::size_t history_offset = 0;
    MppcContext mppc;
};

struct NcrushContext {
    NcrushContext() : history(65536, 0) {}
    Bytes history;
    std::size_t history_ptr = 0;
    // The four most recent copy distances, most recent first.
    std::uint32_t offset_cache[4] = {0, 0, 0, 0};
};

// One per connection; the packets' flags alone move its histories.
struct BulkContext {
    MppcContext mppc;
    NcrushContext ncrush;
    XcrushContext xcrush;
};

namespace mppc {
BulkOutput decompress(MppcContext& ctx, ByteView in, std::uint8_t flags, bool rdp5);
}
namespace xcrush {
BulkOutput decompress(XcrushContext& ctx, ByteView in, std::uint8_t flags);
}
namespace ncrush {
BulkOutput decompress(NcrushContext& ctx, ByteView in, std::uint8_t flags);
}
namespace bulk {
BulkOutput decompress(BulkContext& ctx, ByteView in, std::uint8_t flags);
}

}  // namespace velmora::rdp
