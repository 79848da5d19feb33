/*
 * Writes and reads the X.224 connection headers that travel inside TPKT frames. The writers put
 * placeholders where lengths belong and patch them afterwards from the cursor's current end, so
 * both finish calls must come after the last byte of the body. The readers expect a payload whose
 * TPKT header is already gone, and they fail on an unexpected code or length. Nothing is kept
 * between building a request and parsing the confirm.
 */
#include "protocol/rdp/core/x224.hpp"

#include "core/utf8_util.hpp"

namespace velmora::rdp {

std::size_t reserve_connect_header(WriteCursor& w, std::uint8_t code) {
    std::size_t li = w.length();
    // The placeholder counts the code, two references and the class byte, 1 + 2 + 2 + 1, so it is
    // already right when no variable part follows.
    w.write_u8(6);
    w.write_u8(code);
    w.write_u16_be(0);
    w.write_u16_be(0);
    w.write_u8(0);
    return li;
}

// The indicator does not count itself, hence the minus 1: with it at offset 4 and the cursor at
// 19, the value stored is 14.
void finish_connect_header(WriteCursor& w, std::size_t li_offset) {
    if (li_offset >= w.length()) fail(RdpError::Encoding, "patch {}+{} beyond {}", li_offset, 1, w.length());
    std::size_t li = w.length() - li_offset - 1;
    // The field is one byte: 255 still fits, while 256 would be cast to 0.
    if (li >= 256) fail(RdpError::Encoding, "x224 header too large: {}", li);
    w.patch_u8(li_offset, std::uint8_t(li));
}

void finish_header(WriteCursor& w, std::size_t offset) {
    // Ruling out an offset past the end first keeps the unsigned subtraction from wrapping; four
    // bytes must exist because bytes 2 and 3 are patched.
    if (offset > w.length() || w.length() - offset < 4)
        fail(RdpError::Encoding, "patch {}+{} beyond {}", offset + 2, 2, w.length());
    // Unlike the X.224 indicator, this length includes its own header.
    std::size_t total = w.length() - offset;
    if (total >= 0x10000) fail(RdpError::Encoding, "tpkt payload too large: {}", total);
    w.patch_u16_be(offset + 2, std::uint16_t(total));
}

std::size_t read_connect_header(ReadCursor& r, std::uint8_t expected_code) {
    std::uint8_t li = r.read_u8();
    if (li == 0) fail(RdpError::Protocol, "x224 length indicator is zero");
    std::uint8_t code = r.read_u8();
    if (code != expected_code) {
        // A refusal gets its own error kind, which sets it apart from a malformed reply.
        if (code == kX224DisconnectRequest) fail(RdpError::Rejected, "server sent x224 disconnect request");
        fail(RdpError::Protocol, "unexpected x224 code: 0x{:02x}", code);
    }
    r.skip(5);  // DST-REF, SRC-REF, class: not checked
    // An LI below the fixed part's 6 bytes leaves no variable part.
    return li > 6 ? li - 6u : 0u;
}

// The indicator of 2 covers the code and the EOT byte; afterwards the cursor stands on the first
// byte of user data.
void read_data_header(ReadCursor& r) {
    std::uint8_t li = r.read_u8();
    if (li != 2) fail(RdpError::Protocol, "unexpected x224 data length indicator: {}", li);
    std::uint8_t code = r.read_u8();
    if (code != kX224Data) fail(RdpError::Protocol, "unexpected x224 code: 0x{:02x}", code);
    r.skip(1);  // EOT
}

Bytes build_connection_request(const std::optional<Bytes>& routing_token,
                               const std::optional<std::string>& user_name, std::uint32_t requested_protocols) {
    auto w = WriteCursor::with_capacity(64);
    w.write_u8(0x03);
    w.write_u8(0x00);
    w.write_u16_be(0);
    std::size_t li = reserve_connect_header(w, kX224ConnectionRequest);
    // A routing token takes precedence over the user name; with neither, the negotiation request
    // directly follows the fixed part.
    if (routing_token) {
        const Bytes& t = *routing_token;
        w.write_slice(t);
        bool has_crlf = t.size() >= 2 && t[t.size() - 2] == 0x0D && t[t.size() - 1] == 0x0A;
        if (!has_crlf) {
            w.write_u8(0x0D);
            w.write_u8(0x0A);
        }
    } else if (user_name) {
        // The first nine characters, never cut inside one.
        std::string_view name = *user_name;
        std::size_t end = 0;
        // Adds up byte lengths character by character: "administrator" is cut to "administr", and
        // a two-byte character counts once but moves `end` by two.
        for (int chars = 0; chars < 9 && end < name.size(); ++chars) end += utf8_util::decode_at(name, end).len;
        std::string line = "Cookie: mstshash=" + std::string(name.substr(0, end)) + "\r\n";
        w.write_slice(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    }
    w.write_u8(0x01);  // TYPE_RDP_NEG_REQ
    w.write_u8(0x00);
    // Counts the whole negotiation structure, 1 + 1 + 2 + 4 bytes, and is little-endian, unlike
    // the headers around it.
    w.write_u16_le(8);
    w.write_u32_le(requested_protocols);
    finish_connect_header(w, li);
    finish_header(w, 0);
    return w.take();
}

NegotiationResult parse_connection_confirm(ByteView payload) {
    ReadCursor r(payload);
    // A confirm without a variable part yields the defaults, so the selected protocol is
    // PROTOCOL_RDP.
    if (read_connect_header(r, kX224ConnectionConfirm) == 0) return {};
    for (;;) {
        std::uint8_t type = r.read_u8();
        std::uint8_t flags = r.read_u8();
        std::uint16_t length = r.read_u16_le();
        switch (type) {
        case 0x02: {
            if (length != 8) fail(RdpError::Protocol, "unexpected negotiation response length: {}", length);
            NegotiationResult res;
            res.selected_protocol = r.read_u32_le();
            res.extended_client_data = (flags & 0x01) != 0;
            return res;
        }
        case 0x03:
            if (length != 8) fail(RdpError::Protocol, "unexpected negotiation failure length: {}", length);
            throw RdpProtocolError(RdpError::Rejected, describe_failure(r.read_u32_le()));
        case 0x06:
            if (length != 36) fail(RdpError::Protocol, "unexpected correlation info length: {}", length);
            // The 36 bytes include the 4 already read; the loop then goes on to the structure that
            // follows.
            r.skip(32);
            break;
        default: fail(RdpError::Protocol, "unexpected negotiation type: 0x{:02x}", type);
        }
    }
}

std::string describe_failure(std::uint32_t code) {
    const char* text = "unknown negotiation failure";
    switch (code) {
    case 1: text = "server requires TLS"; break;
    case 2: text = "server does not allow TLS"; break;
    case 3: text = "server has no usable certificate"; break;
    case 4: text = "inconsistent negotiation flags"; break;
    case 5: text = "server requires NLA"; break;
    case 6: text = "server requires TLS with user authentication"; break;
    }
    return fmt::format("{} (code=0x{:08x})", text, code);
}

}  // namespace velmora::rdp
