#include "protocol/rdp/credssp/rdstls.hpp"

namespace velmora::rdp::rdstls {

namespace {
constexpr std::uint16_t kPduCapabilities = 0x0001;
constexpr std::uint16_t kPduAuthRequest = 0x0002;
constexpr std::uint16_t kPduAuthResponse = 0x0004;
constexpr std::uint16_t kDataCapabilities = 0x0001;
constexpr std::uint16_t kDataPassword = 0x0001;
constexpr std::uint16_t kDataCookie = 0x0002;
constexpr std::uint16_t kDataResult = 0x0001;

void write_blob(WriteCursor& w, const std::optional<Bytes>& blob) {
    std::size_t n = blob ? blob->size() : 0;
    if (n >= 0x10000) fail(RdpError::Encoding, "rdstls data too long: {}", n);
    w.write_u16_le(std::uint16_t(n));
    if (blob) w.write_slice(*blob);
}
}  // namespace

std::uint16_t parse_capabilities(ByteView pdu) {
    ReadCursor r(pdu);
    std::uint16_t version = r.read_u16_le();
    std::uint16_t type = r.read_u16_le();
    if (type != kPduCapabilities) fail(RdpError::Protocol, "unexpected rdstls pdu type: 0x{:04x}", type);
    std::uint16_t data = r.read_u16_le();
    if (data != kDataCapabilities) fail(RdpError::Protocol, "unexpected rdstls capabilities data type: 0x{:04x}", data);
    std::uint16_t supported = r.read_u16_le();
    if (!(supported & RDSTLS_VERSION_1)) fail(RdpError::Unsupported, "unsupported rdstls version: 0x{:04x}", supported);
    return version;
}

void write_string(WriteCursor& w, std::string_view text) {
    WriteCursor units;
    units.write_utf16_le(text);
    std::size_t len = units.length() + 2;
    if (len >= 0x10000) fail(RdpError::Encoding, "rdstls string too long: {}", len);
    w.write_u16_le(std::uint16_t(len));
    w.write_slice(units.bytes());
    w.write_u16_le(0);
}

Bytes build_authentication_request(std::uint16_t version, const RdstlsSettings& s) {
    WriteCursor w = WriteCursor::with_capacity(256);
    w.write_u16_le(version);
    w.write_u16_le(kPduAuthRequest);
    if (s.password) {
        w.write_u16_le(kDataPassword);
        write_blob(w, s.redirection_guid);
        write_string(w, s.user_name);
        write_string(w, s.domain);
        write_blob(w, s.password);
    } else if (s.auto_reconnect) {
        w.write_u16_le(kDataCookie);
        w.write_u32_le(s.session_id);
        w.write_u16_le(28);
        w.write_u32_le(28);
        w.write_u32_le(s.auto_reconnect->version);
        w.write_u32_le(s.auto_reconnect->logon_id);
        w.write_slice(s.auto_reconnect->random_bits);
    } else {
        fail(RdpError::Authentication, "rdstls has neither a redirection password nor an auto-reconnect cookie");
    }
    return w.take();
}

void parse_authentication_response(ByteView pdu) {
    ReadCursor r(pdu);
    r.read_u16_le();
    std::uint16_t type = r.read_u16_le();
    if (type != kPduAuthResponse) fail(RdpError::Protocol, "unexpected rdstls pdu type: 0x{:04x}", type);
    std::uint16_t data = r.read_u16_le();
    if (data != kDataResult) fail(RdpError::Protocol, "unexpected rdstls result data type: 0x{:04x}", data);
    std::uint32_t code = r.read_u32_le();
    if (code != 0) fail(RdpError::Rejected, "{}", describe_result(code));
}

std::string describe_result(std::uint32_t code) {
    const char* text = "rdstls authentication failed";
    switch (code) {
    case 5: text = "server denied access"; break;
    case 1326: text = "incorrect user name or password"; break;
    case 1385: text = "the user has not been granted the requested logon type"; break;
    }
    return fmt::format("{} (resultCode=0x{:08x})", text, code);
}

}  // namespace velmora::rdp::rdstls
