#include "protocol/rdp/core/logon.hpp"

#include <cstring>

namespace velmora::rdp::logon {

std::optional<AutoReconnectCookie> parse_save_session_info(ReadCursor& r) {
    std::uint32_t type = r.read_u32_le();
    switch (type) {
        case 0:  // TS_LOGON_INFO
            r.read_u32_le();
            r.skip(52);
            r.read_u32_le();
            r.skip(512);
            r.read_u32_le();
            return std::nullopt;
        case 1: {  // TS_LOGON_INFO_VERSION_2
            std::uint16_t version = r.read_u16_le();
            if (version != 1) fail(RdpError::Protocol, "unknown logon info version: {}", version);
            std::uint32_t size = r.read_u32_le();
            if (size != 576 && size != 18) fail(RdpError::Protocol, "unexpected logon info length: {}", size);
            r.read_u32_le();
            std::uint32_t cb_domain = r.read_u32_le();
            std::uint32_t cb_user = r.read_u32_le();
            r.skip(558);
            r.skip(cb_domain);
            r.skip(cb_user);
            return std::nullopt;
        }
        case 2: r.skip(576); return std::nullopt;
        case 3: {
            std::uint16_t length = r.read_u16_le();
            if (length < 6) fail(RdpError::Protocol, "unexpected extended logon info length: {}", length);
            std::uint32_t fields = r.read_u32_le();
            std::optional<AutoReconnectCookie> cookie;
            if (fields & 0x1) {
                r.read_u32_le();  // cbFieldData
                std::uint32_t cb_len = r.read_u32_le();
                if (cb_len != 28) fail(RdpError::Protocol, "unexpected auto-reconnect cookie length: {}", cb_len);
                AutoReconnectCookie c;
                c.version = r.read_u32_le();
                c.logon_id = r.read_u32_le();
                auto bits = r.read_slice(16);
                std::memcpy(c.random_bits.data(), bits.data(), 16);
                cookie = c;
            }
            if (fields & 0x2) {
                r.read_u32_le();
                r.skip(8);
            }
            r.skip(570);
            return cookie;
        }
        default: fail(RdpError::Protocol, "unknown logon info type: 0x{:08x}", type);
    }
}

PlaySound parse_play_sound(ReadCursor& r) {
    PlaySound p;
    p.duration = r.read_u32_le();
    p.frequency = r.read_u32_le();
    return p;
}

std::uint32_t parse_status_info(ReadCursor& r) { return r.read_u32_le(); }

std::uint32_t parse_monitor_layout(ReadCursor& r) {
    std::uint32_t count = r.read_u32_le();
    r.skip(std::size_t(count) * 20);
    return count;
}

}  // namespace velmora::rdp::logon
