#include "protocol/rdp/core/license.hpp"

#include <cstring>

#include <openssl/crypto.h>

#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/crypto/certificate.hpp"

namespace velmora::rdp::license {

namespace {

constexpr std::uint32_t kPlatformId = 0x04010000;
constexpr std::uint32_t kStatusValidClient = 7;

ByteView read_blob(ReadCursor& r) {
    r.read_u16_le();  // the type is not checked
    std::uint16_t len = r.read_u16_le();
    return r.read_slice(len);
}

void skip_counted(ReadCursor& r) { r.skip(r.read_u32_le()); }

std::uint32_t read_name_length(ReadCursor& r, const char* what) {
    std::uint32_t n = r.read_u32_le();
    if (n < 2 || n % 2)
        fail(RdpError::Protocol, "invalid licensing product info {} length: {}", what, n);
    return n;
}

void require_keys(const LicenseState& s) {
    if (!s.keys)
        fail(RdpError::Protocol, "licensing keys missing: server did not send a license request first");
}

const char* error_description(std::uint32_t code) {
    switch (code) {
        case 1: return "invalid server certificate";
        case 2: return "no license available";
        case 3: return "invalid licensing MAC";
        case 4: return "invalid license scope";
        case 6: return "no license server found";
        case 8: return "invalid client";
        case 11: return "invalid product id";
        case 12: return "invalid licensing message length";
        default: return "unknown licensing error";
    }
}

}  // namespace

Bytes build_pdu(std::uint8_t type, ByteView body) {
    if (body.size() >= 65532) fail(RdpError::Encoding, "licensing message too long: {}", body.size());
    WriteCursor w = WriteCursor::with_capacity(body.size() + 4);
    w.write_u8(type);
    w.write_u8(0x83);
    w.write_u16_le(std::uint16_t(body.size() + 4));
    w.write_slice(body);
    return w.take();
}

void write_blob(WriteCursor& w, std::uint16_t type, ByteView data) {
    if (data.size() >= 65536) fail(RdpError::Encoding, "licensing blob too long: {}", data.size());
    w.write_u16_le(type);
    w.write_u16_le(std::uint16_t(data.size()));
    w.write_slice(data);
}

void write_premaster_blob(WriteCursor& w, ByteView data) {
    std::size_t total = data.size() + 8;
    if (total > 65535) fail(RdpError::Encoding, "licensing blob too long: {}", total);
    w.write_u16_le(0x0002);
    w.write_u16_le(std::uint16_t(total));
    w.write_slice(data);
    w.write_zeros(8);
}

Bytes terminated(std::string_view text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

Bytes encrypt(const LicenseKeys& keys, ByteView data) {
    Bytes out(data.begin(), data.end());
    // A fresh keystream for every blob.
    Rc4 rc4(keys.encryption_key);
    rc4.apply(out.data(), out.size());
    return out;
}

Bytes decrypt_verified(const LicenseKeys& keys, ByteView ciphertext, ByteView mac) {
    Bytes plain = encrypt(keys, ciphertext);
    auto expect = security::mac_data(keys.mac_salt_key, plain);
    if (mac.size() != 16 || CRYPTO_memcmp(expect.data(), mac.data(), 16) != 0)
        fail(RdpError::Authentication, "licensing data MAC verification failed");
    return plain;
}

LicenseOutcome answer_license_request(LicenseState& state, ReadCursor& r) {
    ByteView server_random = r.read_slice(32);
    r.read_u32_le();  // product version
    r.skip(read_name_length(r, "company name"));
    r.skip(read_name_length(r, "product id"));
    read_blob(r);  // key exchange list
    RsaPublicKey key = certificate::parse_server_certificate(read_blob(r));
    std::uint32_t scopes = r.read_u32_le();
    for (std::uint32_t i = 0; i < scopes; ++i) read_blob(r);

    Bytes client_random = security::random_bytes(32);
    Bytes premaster = security::random_bytes(48);
    auto master = security::master_secret(premaster, client_random, server_random);
    auto blob = security::session_key_blob(master, client_random, server_random);
    LicenseKeys keys;
    std::memcpy(keys.mac_salt_key.data(), blob.data(), 16);
    keys.encryption_key = security::md5({ByteView(blob.data() + 16, 16), client_random, server_random});
    std::uint8_t platform[4];
    std::memcpy(platform, &kPlatformId, 4);
    auto machine = security::md5(
        {ByteView(reinterpret_cast<const std::uint8_t*>(state.machine_name.data()), state.machine_name.size())});
    std::memcpy(keys.hardware_id.data(), platform, 4);
    std::memcpy(keys.hardware_id.data() + 4, machine.data(), 16);
    Bytes encrypted = rsa::public_encrypt(premaster, key.modulus, key.exponent);

    WriteCursor w;
    w.write_u32_le(1);  // KEY_EXCHANGE_ALG_RSA
    w.write_u32_le(kPlatformId);
    w.write_slice(client_random);
    write_premaster_blob(w, encrypted);
    std::uint8_t type;
    if (!state.stored_license) {
        type = NEW_LICENSE_REQUEST;
        write_blob(w, 0x000F, terminated(state.user_name));
        write_blob(w, 0x0010, terminated(state.machine_name));
    } else {
        type = LICENSE_INFO;
        write_blob(w, 0x0001, *state.stored_license);
        write_blob(w, 0x0009, encrypt(keys, keys.hardware_id));
        w.write_slice(security::mac_data(keys.mac_salt_key, keys.hardware_id));
    }
    state.keys = keys;
    return LicenseReply{build_pdu(type, w.bytes())};
}

LicenseOutcome answer_platform_challenge(LicenseState& state, ReadCursor& r) {
    require_keys(state);
    const LicenseKeys& keys = *state.keys;
    r.read_u32_le();  // connect flags
    ByteView encrypted = read_blob(r);
    ByteView mac = r.read_slice(16);
    Bytes challenge = decrypt_verified(keys, encrypted, mac);
    if (challenge.size() > 0xFFFF) fail(RdpError::Encoding, "licensing blob too long: {}", challenge.size());
    WriteCursor data;
    data.write_u16_le(0x0100);
    data.write_u16_le(0xFF00);
    data.write_u16_le(0x0003);
    data.write_u16_le(std::uint16_t(challenge.size()));
    data.write_slice(challenge);
    WriteCursor w;
    write_blob(w, 0x0009, encrypt(keys, data.bytes()));
    write_blob(w, 0x0009, encrypt(keys, keys.hardware_id));
    w.write_slice(security::mac_data(keys.mac_salt_key, [&] {
        Bytes m = data.bytes();
        m.insert(m.end(), keys.hardware_id.begin(), keys.hardware_id.end());
        return m;
    }()));
    return LicenseReply{build_pdu(PLATFORM_CHALLENGE_RESPONSE, w.bytes())};
}

LicenseOutcome accept_license(LicenseState& state, ReadCursor& r) {
    require_keys(state);
    ByteView encrypted = read_blob(r);
    ByteView mac = r.read_slice(16);
    Bytes plain = decrypt_verified(*state.keys, encrypted, mac);
    ReadCursor p(plain);
    p.read_u32_le();
    skip_counted(p);  // scope
    skip_counted(p);  // company name
    skip_counted(p);  // product id
    std::uint32_t n = p.read_u32_le();
    return LicenseDone{p.read_vec(n)};
}

LicenseOutcome read_error_alert(ReadCursor& r) {
    std::uint32_t code = r.read_u32_le();
    if (code == kStatusValidClient) return LicenseDone{};
    std::uint32_t transition = r.read_u32_le();
    fail(RdpError::Rejected, "RDS licensing failed: {} (0x{:08x}) (transition={})", error_description(code), code,
         transition);
}

LicenseOutcome process(LicenseState& state, ByteView pdu) {
    ReadCursor r(pdu);
    std::uint16_t flags = security::read_header(r);
    if (!(flags & SEC_LICENSE_PKT))
        fail(RdpError::Protocol, "received non-licensing PDU during licensing phase: flags=0x{:04x}", flags);
    std::uint8_t type = r.read_u8();
    r.read_u8();
    std::uint16_t size = r.read_u16_le();
    if (size < 4) fail(RdpError::Protocol, "invalid licensing message length: {}", size);
    ReadCursor body = r.sub_cursor(size - 4u);
    switch (type) {
        case LICENSE_REQUEST: return answer_license_request(state, body);
        case PLATFORM_CHALLENGE: return answer_platform_challenge(state, body);
        case NEW_LICENSE:
        case UPGRADE_LICENSE: return accept_license(state, body);
        case ERROR_ALERT: return read_error_alert(body);
        default: fail(RdpError::Protocol, "unknown licensing message type: 0x{:02x}", type);
    }
}

}  // namespace velmora::rdp::license
