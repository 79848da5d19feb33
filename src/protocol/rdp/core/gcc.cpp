#include "protocol/rdp/core/gcc.hpp"

#include <fmt/ranges.h>

#include "protocol/rdp/core/asn1.hpp"

namespace velmora::rdp {

Monitor Monitor::from_size(std::uint16_t width, std::uint16_t height, std::uint32_t dpi, bool primary) {
    if (dpi == 0) fail(RdpError::Protocol, "monitor DPI is 0");
    if (dpi > 4123168604u) fail(RdpError::Protocol, "desktopScaleFactor overflow: dpi={}", dpi);
    std::uint64_t scale = std::uint64_t(dpi) * 100 / 96;
    if (scale < 100 || scale > 500) fail(RdpError::Protocol, "desktopScaleFactor out of range: {} (dpi={})", scale, dpi);
    auto physical = [dpi](std::uint16_t px) {
        std::uint64_t mm = (std::uint64_t(px) * 254 + std::uint64_t(dpi) * 5) / (std::uint64_t(dpi) * 10);
        if (mm < 10 || mm > 10000)
            fail(RdpError::Protocol, "physical size out of range: {} mm ({}px @{}dpi)", mm, px, dpi);
        return std::uint32_t(mm);
    };
    Monitor m;
    m.width = width;
    m.height = height;
    m.physical_width = physical(width);
    m.physical_height = physical(height);
    m.desktop_scale_factor = std::uint32_t(scale);
    m.device_scale_factor = 100;
    m.is_primary = primary;
    return m;
}

namespace gcc {

namespace {

constexpr per::ObjectId kT124{0, 0, 20, 124, 0, 1};

const Monitor& primary_of(const ClientCoreSettings& s) {
    for (const auto& m : s.monitors)
        if (m.is_primary) return m;
    fail(RdpError::Protocol, "GCC monitor list has no primary monitor");
}

void write_core(WriteCursor& w, const ClientCoreSettings& s, const Monitor& primary) {
    if (primary.orientation > 0xFFFF)
        fail(RdpError::Encoding, "desktopOrientation cannot be encoded: {}", primary.orientation);
    write_block(w, 0xC001, [&] {
        w.write_u32_le(0x00080004);
        w.write_u16_le(s.desktop_width);
        w.write_u16_le(s.desktop_height);
        w.write_u16_le(0xCA01);  // RNS_UD_COLOR_8BPP
        w.write_u16_le(0xAA03);  // RNS_UD_SAS_DEL
        w.write_u32_le(s.keyboard_layout);
        w.write_u32_le(3790);
        w.write_utf16_le_padded(s.client_name, 32);
        w.write_u32_le(4);
        w.write_u32_le(0);
        w.write_u32_le(12);
        w.write_zeros(64);
        w.write_u16_le(0xCA01);
        w.write_u16_le(1);
        w.write_u32_le(0);
        w.write_u16_le(s.color_depth);
        w.write_u16_le(0x000F);
        w.write_u16_le(0x05EF);
        w.write_zeros(64);
        w.write_u8(6);  // CONNECTION_TYPE_AUTODETECT
        w.write_u8(0);
        w.write_u32_le(s.selected_protocol);
        w.write_u32_le(primary.physical_width);
        w.write_u32_le(primary.physical_height);
        w.write_u16_le(std::uint16_t(primary.orientation));
        w.write_u32_le(primary.desktop_scale_factor);
        w.write_u32_le(primary.device_scale_factor);
    });
}

void write_monitors(WriteCursor& w, const std::vector<Monitor>& monitors, const Monitor& primary) {
    if (monitors.size() > 0xFFFFFFFFu) fail(RdpError::Encoding, "too many monitors: {}", monitors.size());
    write_block(w, 0xC005, [&] {
        w.write_u32_le(0);
        w.write_u32_le(std::uint32_t(monitors.size()));
        for (const auto& m : monitors) {
            if (m.width > 0x7FFFFFFFu) fail(RdpError::Encoding, "monitor width cannot be encoded: {}", m.width);
            if (m.height > 0x7FFFFFFFu) fail(RdpError::Encoding, "monitor height cannot be encoded: {}", m.height);
            std::int32_t left, top, right, bottom;
            if (__builtin_sub_overflow(m.left, primary.left, &left))
                fail(RdpError::Encoding, "monitor left overflow: {} - {}", m.left, primary.left);
            if (__builtin_sub_overflow(m.top, primary.top, &top))
                fail(RdpError::Encoding, "monitor top overflow: {} - {}", m.top, primary.top);
            if (__builtin_add_overflow(left, std::int32_t(m.width), &right) || __builtin_sub_overflow(right, 1, &right))
                fail(RdpError::Encoding, "monitor right overflow: {}+{}", left, m.width);
            if (__builtin_add_overflow(top, std::int32_t(m.height), &bottom) ||
                __builtin_sub_overflow(bottom, 1, &bottom))
                fail(RdpError::Encoding, "monitor bottom overflow: {}+{}", top, m.height);
            w.write_u32_le(std::uint32_t(left));
            w.write_u32_le(std::uint32_t(top));
            w.write_u32_le(std::uint32_t(right));
            w.write_u32_le(std::uint32_t(bottom));
            w.write_u32_le(m.is_primary ? 1 : 0);
        }
    });
    write_block(w, 0xC008, [&] {
        w.write_u32_le(0);
        w.write_u32_le(20);
        w.write_u32_le(std::uint32_t(monitors.size()));
        for (const auto& m : monitors) {
            w.write_u32_le(m.physical_width);
            w.write_u32_le(m.physical_height);
            w.write_u32_le(m.orientation);
            w.write_u32_le(m.desktop_scale_factor);
            w.write_u32_le(m.device_scale_factor);
        }
    });
}

}  // namespace

void write_client_message_channel(WriteCursor& w) {
    write_block(w, 0xC006, [&] { w.write_u32_le(0); });
}

void write_client_multitransport(WriteCursor& w) {
    write_block(w, 0xC00A, [&] { w.write_u32_le(0x00000001); });  // TRANSPORTTYPE_UDPFECR
}

Bytes build_client_data(const ClientCoreSettings& s, const std::vector<ChannelDefinition>& channels) {
    const Monitor& primary = primary_of(s);
    auto w = WriteCursor::with_capacity(512);
    write_core(w, s, primary);
    write_block(w, 0xC004, [&] {
        w.write_u32_le(s.console_session ? 0x0000000F : 0x0000000D);
        w.write_u32_le(0);
    });
    write_block(w, 0xC002, [&] {
        w.write_u32_le(s.encryption_methods);
        w.write_u32_le(0);
    });
    channel::write_client_network(w, channels);
    write_monitors(w, s.monitors, primary);
    if (s.extended_client_data) {
        write_client_message_channel(w);
        write_client_multitransport(w);
    }
    return w.take();
}

Bytes build_conference_create_request(ByteView user_data) {
    if (user_data.size() > 65521) fail(RdpError::Encoding, "GCC user data too long");
    auto w = WriteCursor::with_capacity(user_data.size() + 32);
    w.write_u8(0x00);
    per::write_object_identifier(w, kT124);
    per::write_length(w, std::uint16_t(user_data.size() + 14));
    w.write_u8(0x00);
    w.write_u8(0x08);
    per::write_numeric_string(w, "1", 1);
    w.write_u8(0x00);
    w.write_u8(0x01);
    w.write_u8(0xC0);
    static constexpr std::uint8_t kDuca[] = {'D', 'u', 'c', 'a'};
    per::write_octet_string(w, kDuca, 4);
    per::write_octet_string(w, user_data, 0);
    return w.take();
}

ServerData parse_conference_create_response(ByteView user_data) {
    ReadCursor r(user_data);
    r.skip(1);
    per::read_object_identifier(r, kT124);
    per::read_length(r);
    r.skip(1);
    per::read_integer16(r, 1001);
    per::read_integer(r);
    std::uint8_t result = per::read_enumerated(r, 16);
    if (result != 0) fail(RdpError::Rejected, "GCC conference create rejected: result={}", result);
    r.skip(2);
    ByteView key = per::read_octet_string(r, 4);
    static constexpr std::uint8_t kMcDn[] = {'M', 'c', 'D', 'n'};
    if (!std::equal(key.begin(), key.end(), std::begin(kMcDn), std::end(kMcDn))) {
        std::string list;
        for (std::size_t i = 0; i < key.size(); ++i) list += fmt::format("{}{:02x}", i ? ", " : "", key[i]);
        fail(RdpError::Protocol, "unexpected GCC H221 key: [{}]", list);
    }
    std::uint16_t len = per::read_length(r);
    return parse_server_data_blocks(r.read_slice(len));
}

ServerData parse_server_data_blocks(ByteView data) {
    ServerData out;
    ReadCursor r(data);
    while (r.remaining() >= 4) {
        std::uint16_t type = r.read_u16_le();
        std::uint16_t length = r.read_u16_le();
        if (length < 4) fail(RdpError::Protocol, "unexpected GCC server data block length: {}", length);
        ReadCursor b = r.sub_cursor(length - 4u);
        switch (type) {
        case 0x0C01: out.version = b.read_u32_le(); break;
        case 0x0C02:
            out.encryption_method = b.read_u32_le();
            out.encryption_level = b.read_u32_le();
            out.server_random.clear();
            out.server_certificate.clear();
            if (out.encryption_level != 0) {
                std::uint32_t random_len = b.read_u32_le();
                std::uint32_t cert_len = b.read_u32_le();
                out.server_random = b.read_vec(random_len);
                out.server_certificate = b.read_vec(cert_len);
            }
            break;
        case 0x0C03: {
            out.io_channel_id = b.read_u16_le();
            std::uint16_t count = b.read_u16_le();
            b.ensure(std::size_t(count) * 2);
            for (std::uint16_t i = 0; i < count; ++i) out.channel_ids.push_back(b.read_u16_le());
            break;
        }
        case 0x0C04: out.message_channel_id = b.read_u16_le(); break;
        default: break;
        }
    }
    if (out.io_channel_id == 0)
        fail(RdpError::Protocol, "GCC response is missing the server network data block");
    return out;
}

}  // namespace gcc

}  // namespace velmora::rdp
