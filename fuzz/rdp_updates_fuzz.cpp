// The order stream and the update decoders on hostile bytes, with state kept
// across the records of one input as a connection keeps it. The input is a
// run of records: a selector byte, a u16 length, then that many bytes. Only
// RdpProtocolError may leave a decoder; anything else is a finding.
#include <cstdint>
#include <cstdlib>

#include "protocol/rdp/update/input.hpp"
#include "protocol/rdp/update/update.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    BulkContext bulk;
    FastPathAssembler assembler(1 << 16);
    UpdateState state;
    const Rect desktop{0, 0, 1024, 768};
    ReadCursor in(data, size);
    while (in.remaining() >= 3) {
        std::uint8_t sel = in.read_u8();
        std::uint16_t len = in.read_u16_le();
        ByteView rec = in.read_slice(std::min<std::size_t>(len, in.remaining()));
        try {
            ReadCursor r(rec);
            switch (sel % 6) {
            case 0: {  // a bare order stream
                state.order_state.parse_orders(r, std::uint16_t(sel >> 3), state.orders);
                for (const OrderItem& o : state.orders) update::consume_order(o, state);
                break;
            }
            case 1: {  // fast-path payload: reassembly, decompression, decoding, caches
                for (auto& u : assembler.push(rec, bulk)) {
                    auto out = update::decode_fastpath(u, state, desktop);
                    if (auto* orders = std::get_if<UpdateOutcome::Orders>(&out.value))
                        for (const OrderItem& o : orders->orders) update::consume_order(o, state);
                }
                break;
            }
            case 2: {  // one fast-path update as it is
                auto out = update::decode_fastpath(FastPathUpdate{std::uint8_t(sel >> 3), Bytes(rec.begin(), rec.end())},
                                                   state, desktop);
                if (auto* orders = std::get_if<UpdateOutcome::Orders>(&out.value))
                    for (const OrderItem& o : orders->orders) update::consume_order(o, state);
                break;
            }
            case 3: {
                std::uint16_t type = r.read_u16_le();
                update::decode_slowpath(type, r, state);
                break;
            }
            case 4: update::decode_pointer(r, state); break;
            default: {  // input events from hostile arguments
                std::uint16_t a = r.read_u16_le(), b = r.read_u16_le(), c = r.read_u16_le();
                input::button_event(std::uint8_t(a), b & 1, b, c, a);
                input::wheel_event(std::int16_t(b), a & 1, b, c, a);
                input::scancode_event(c, a & 1, b & 1);
                break;
            }
            }
        } catch (const RdpProtocolError&) {
        }
    }
    return 0;
}
