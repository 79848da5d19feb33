// The clipboard, device redirection and audio channel parsers on hostile
// bytes. The first byte picks the channel; the rest is a run of messages,
// each behind a one-byte length, fed to one state so later messages meet the
// state earlier ones left. Only RdpProtocolError may leave them.
#include <cstdint>

#include "protocol/rdp/channel/cliprdr.hpp"
#include "protocol/rdp/channel/rdpdr.hpp"
#include "protocol/rdp/channel/rdpsnd.hpp"

using namespace velmora::rdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint8_t which = data[0] % 3;
    cliprdr::ClipboardState clip("abc");
    clip.local_html = "<b>x</b>";
    clip.local_files = {{"/nonexistent", "a.txt", 5, 0, false}};
    clip.long_format_names = data[0] & 0x10;
    clip.file_clip = data[0] & 0x20;
    rdpdr::RdpdrState dr;
    rdpsnd::RdpsndState snd;
    std::size_t at = 1;
    while (at < size) {
        std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
        ByteView msg(data + at + 1, len);
        at += 1 + len;
        try {
            switch (which) {
            case 0: {
                // Fetch states are reached by the parsers themselves, but a
                // pending kind set here makes every response path reachable.
                if (len > 0) clip.pending = static_cast<cliprdr::ClipboardPending>(msg[0] % 10);
                cliprdr::process(clip, msg);
                break;
            }
            case 1:
                rdpdr::process(dr, "Velmora", std::string("/tmp/share"), msg);
                break;
            default:
                rdpsnd::process(snd, msg);
                break;
            }
        } catch (const RdpProtocolError&) {
        }
    }
    return 0;
}
