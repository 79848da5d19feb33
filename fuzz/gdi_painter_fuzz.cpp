// The GDI painter on random orders: the input is parsed as an order stream
// with a connection's state, the caches filled by its cache orders, and every
// primary order painted into a small framebuffer. Only RdpProtocolError may
// leave; ASan watches every read and write of the framebuffer, the bitmaps
// and the glyph masks.
#include <cstdint>

#include "protocol/rdp/gdi/painter.hpp"
#include "protocol/rdp/update/update.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    UpdateState state;
    // Odd sizes and a few colour depths, chosen by the first bytes.
    static constexpr std::uint16_t kDepths[] = {8, 15, 16, 24, 32};
    Framebuffer fb(std::uint16_t(1 + data[0] % 70), std::uint16_t(1 + data[1] % 50));
    const std::uint16_t depth = kDepths[data[2] % 5];
    if (data[3] & 1) state.palette.present = true;
    ReadCursor in(data + 4, size - 4);
    while (in.remaining() >= 3) {
        std::uint16_t count = in.read_u8();
        std::uint16_t len = in.read_u16_le();
        ByteView rec = in.read_slice(std::min<std::size_t>(len, in.remaining()));
        try {
            ReadCursor r(rec);
            state.order_state.parse_orders(r, count, state.orders);
            for (const OrderItem& o : state.orders)
                if (update::consume_order(o, state))
                    painter::apply(fb, o, depth, state.palette, state.bitmap_cache, state.brush_cache,
                                   state.glyph_cache);
        } catch (const RdpProtocolError&) {
        }
    }
    return 0;
}
