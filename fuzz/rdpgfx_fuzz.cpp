// The graphics pipeline on hostile bytes: dynamic channel PDUs and RDPGFX
// messages (ZGFX-framed or plain) applied to one surface set and
// framebuffer, state kept across the records of one input as a connection
// keeps it. The input is a run of records: a selector byte, a u16 length,
// then that many bytes. Only RdpProtocolError may leave; anything else is a
// finding.
#include <cstdint>
#include <cstdlib>

#include "protocol/rdp/codec/zgfx.hpp"
#include "protocol/rdp/core/disp.hpp"
#include "protocol/rdp/core/drdynvc.hpp"
#include "protocol/rdp/core/rdpgfx.hpp"
#include "protocol/rdp/gdi/framebuffer.hpp"
#include "protocol/rdp/gdi/gfx_surfaces.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DynamicChannels channels;
    GfxSurfaces surfaces;
    Framebuffer fb(256, 192);
    ZgfxContext zgfx;
    ReadCursor in(data, size);
    while (in.remaining() >= 3) {
        const std::uint8_t sel = in.read_u8();
        const std::uint16_t len = in.read_u16_le();
        ByteView rec = in.read_slice(std::min<std::size_t>(len, in.remaining()));
        try {
            switch (sel % 4) {
            case 0: {  // a drdynvc PDU; a complete graphics message goes on to the pipeline
                auto out = drdynvc::process(channels, rec);
                if (out.message && out.message->second == drdynvc::GRAPHICS_CHANNEL)
                    rdpgfx::process(surfaces, fb, zgfx::decompress(zgfx, out.message->first));
                else if (out.message)
                    disp::parse_caps(out.message->first);
                break;
            }
            case 1: rdpgfx::process(surfaces, fb, rec); break;
            case 2: rdpgfx::process(surfaces, fb, zgfx::decompress(zgfx, rec)); break;
            case 3:
                if (auto r = rdpgfx::process(surfaces, fb, rec).reset) fb.resize(r->first, r->second);
                break;
            }
        } catch (const RdpProtocolError&) {
        }
    }
    return 0;
}
