/*
 * Reads a redirection packet and chooses the host to connect to next. parse walks the optional
 * fields in wire order, taking each one only if its bit is set in the flag word, with read_unicode
 * and read_binary consuming one length-prefixed field each. Since nothing but those lengths marks
 * where a field starts, fields that are not kept still have to be read. target_host then picks one
 * name or address from the result.
 */
#include "protocol/rdp/core/redirection.hpp"

namespace velmora::rdp {

namespace {

// Encodes one code point in 1 to 4 bytes: 0xE9 becomes C3 A9. It does not look for surrogates;
// read_unicode sorts them out beforehand.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::optional<std::string> Redirection::target_host() const {
    if (load_balance_info) return std::nullopt;
    // The order sets the preference: full name, single address, NetBIOS name, then the first entry
    // of the address list.
    if (target_fqdn) return target_fqdn;
    if (target_net_address) return target_net_address;
    if (target_netbios_name) return target_netbios_name;
    if (!target_net_addresses.empty()) return target_net_addresses.front();
    return std::nullopt;
}

namespace redirection {

std::string read_unicode(ReadCursor& r) {
    std::uint32_t len = r.read_u32_le();
    if (len % 2) fail(RdpError::Protocol, "invalid redirection string length: {}", len);
    // Takes the whole declared length at once, so the cursor stands at the next field even when
    // the text ends early at a zero unit.
    ByteView bytes = r.read_slice(len);
    std::string out;
    std::size_t n = bytes.size() / 2;
    auto unit = [&](std::size_t i) { return std::uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t u = unit(i);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate as the last unit gets 0 as its partner and so fails the range check
            // instead of reading past the end.
            std::uint16_t lo = i + 1 < n ? unit(i + 1) : 0;
            if (lo < 0xDC00 || lo > 0xDFFF)
                fail(RdpError::Encoding, "invalid redirection string: unpaired surrogate 0x{:04x} at unit {}", u, i);
            // D83D DE00 gives 0x10000 + (0x3D << 10 | 0x200) = 0x1F600. The extra increment steps
            // over the low half.
            append_utf8(out, 0x10000 + ((std::uint32_t(u - 0xD800) << 10) | (lo - 0xDC00)));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            fail(RdpError::Encoding, "invalid redirection string: unpaired surrogate 0x{:04x} at unit {}", u, i);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

Bytes read_binary(ReadCursor& r) {
    std::uint32_t len = r.read_u32_le();
    return r.read_vec(len);
}

std::optional<Redirection> parse(ReadCursor& r) {
    r.skip(2);
    std::uint16_t flags = r.read_u16_le();
    if (flags != 0x0400) fail(RdpError::Protocol, "unexpected redirection packet security flags: 0x{:04x}", flags);
    r.skip(2);
    Redirection d;
    d.session_id = r.read_u32_le();
    std::uint32_t f = r.read_u32_le();
    // Needed before the password is read, as it decides whether the 512-byte limit applies.
    d.password_is_encrypted = (f & LB_PASSWORD_IS_PK_ENCRYPTED) != 0;
    if (f & LB_TARGET_NET_ADDRESS) d.target_net_address = read_unicode(r);
    if (f & LB_LOAD_BALANCE_INFO) d.load_balance_info = read_binary(r);
    if (f & LB_USERNAME) d.user_name = read_unicode(r);
    if (f & LB_DOMAIN) d.domain = read_unicode(r);
    if (f & LB_PASSWORD) {
        Bytes pw = read_binary(r);
        if (!d.password_is_encrypted && pw.size() > 512)
            fail(RdpError::Protocol, "redirection password length out of range: {}", pw.size());
        d.password = std::move(pw);
    }
    if (f & LB_TARGET_FQDN) d.target_fqdn = read_unicode(r);
    if (f & LB_TARGET_NETBIOS_NAME) d.target_netbios_name = read_unicode(r);
    // Read and dropped to move the cursor on to the next field; the certificate below is treated
    // likewise.
    if (f & LB_CLIENT_TSV_URL) read_binary(r);
    if (f & LB_REDIRECTION_GUID) d.redirection_guid = read_binary(r);
    if (f & LB_TARGET_CERTIFICATE) read_binary(r);
    if (f & LB_TARGET_NET_ADDRESSES) {
        r.read_u32_le();
        std::uint32_t count = r.read_u32_le();
        // Stops an oversized count before the loop: 100 entries with 150 bytes left are refused.
        // The product is formed in 64 bits so it cannot wrap.
        if (std::uint64_t(count) * 2 > r.remaining())
            fail(RdpError::Protocol, "redirection address count out of range: {}", count);
        for (std::uint32_t i = 0; i < count; ++i) d.target_net_addresses.push_back(read_unicode(r));
    }
    // Trailing padding is optional, so a packet that ends without it is accepted.
    if (r.remaining() >= 8) r.skip(8);
    // Tested last, after the fields have been checked and consumed like those of any other packet.
    if (f & LB_NOREDIRECT) return std::nullopt;
    return d;
}

}  // namespace redirection

}  // namespace velmora::rdp
