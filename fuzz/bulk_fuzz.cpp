// One decompressor per binary (FUZZ_DECODER: 0 MPPC, 1 XCRUSH, 2 ZGFX, 3 NCRUSH) on
// hostile bytes; the first byte is the flags byte. The contexts persist
// across inputs, as a connection's do, so histories fill and wrap.
#include <cstdint>

#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/codec/zgfx.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static BulkContext bulk_ctx;
    static ZgfxContext zgfx_ctx;
    if (size == 0) return 0;
    ByteView in(data + 1, size - 1);
    try {
#if FUZZ_DECODER == 0
        auto out = mppc::decompress(bulk_ctx.mppc, in, data[0], data[0] & 1);
        if (out.view().size() > 65536) __builtin_trap();
#elif FUZZ_DECODER == 1
        auto out = xcrush::decompress(bulk_ctx.xcrush, in, data[0]);
        if (out.view().size() > 2000000) __builtin_trap();
#elif FUZZ_DECODER == 3
        // Through the dispatcher, as the connection calls it: type 2 whatever the low bits.
        auto out = bulk::decompress(bulk_ctx, in, std::uint8_t((data[0] & 0xF0) | 0x02));
        if (out.view().size() > 65535) __builtin_trap();
#else
        (void)data[0];
        auto out = zgfx::decompress(zgfx_ctx, ByteView(data, size));
        if (out.size() > ZgfxContext::kDeclaredMax) __builtin_trap();
#endif
    } catch (const RdpProtocolError&) {
    }
    return 0;
}
