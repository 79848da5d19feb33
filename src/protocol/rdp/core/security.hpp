// Standard RDP security: the basic security header, digests and key blobs,
// the RC4 state of each direction with its key update, and the wrapping of
// slow-path and fast-path PDUs. Without standard security the same entry
// points pass data through, so callers use one interface either way.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

inline constexpr std::uint16_t SEC_EXCHANGE_PKT = 0x0001;
inline constexpr std::uint16_t SEC_ENCRYPT = 0x0008;
inline constexpr std::uint16_t SEC_INFO_PKT = 0x0040;
inline constexpr std::uint16_t SEC_LICENSE_PKT = 0x0080;
inline constexpr std::uint16_t SEC_LICENSE_ENCRYPT_SC = 0x0200;
inline constexpr std::uint16_t SEC_REDIRECTION_PKT = 0x0400;
inline constexpr std::uint16_t SEC_SECURE_CHECKSUM = 0x0800;
inline constexpr std::uint8_t FASTPATH_SECURE_CHECKSUM = 0x1;
inline constexpr std::uint8_t FASTPATH_ENCRYPTED = 0x2;

inline constexpr std::uint32_t ENCRYPTION_METHOD_40BIT = 0x01;
inline constexpr std::uint32_t ENCRYPTION_METHOD_128BIT = 0x02;
inline constexpr std::uint32_t ENCRYPTION_METHOD_56BIT = 0x08;
inline constexpr std::uint32_t ENCRYPTION_METHOD_FIPS = 0x10;

using Slices = std::initializer_list<ByteView>;
using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using KeyBlob = std::array<std::uint8_t, 48>;

namespace security {

std::uint16_t read_header(ReadCursor& r);
void write_header(WriteCursor& w, std::uint16_t flags);
Bytes random_bytes(std::size_t n);
Md5Digest md5(Slices parts);
Sha1Digest sha1(Slices parts);
Md5Digest hmac_md5(ByteView key, Slices parts);
// MD5(S || SHA-1(I || S || R1 || R2)).
Md5Digest salted_hash(ByteView s, ByteView i, ByteView r1, ByteView r2);
// Salts "A", "BB", "CCC".
KeyBlob master_secret(ByteView s, ByteView r1, ByteView r2);
// Salts "X", "YY", "ZZZ".
KeyBlob rdp_session_key_blob(ByteView s, ByteView r1, ByteView r2);
// The licensing blob: salts "A", "BB", "CCC" with the randoms swapped.
KeyBlob session_key_blob(ByteView s, ByteView r1, ByteView r2);
// The unsalted MAC, all 16 bytes.
Md5Digest mac_data(ByteView key, ByteView data);

}  // namespace security

// One RC4 keystream (OpenSSL's legacy provider, in a library context of its own).
class Rc4 {
public:
    Rc4();
    explicit Rc4(ByteView key) : Rc4() { rekey(key); }
    Rc4(Rc4&&) noexcept;
    Rc4& operator=(Rc4&&) noexcept;
    ~Rc4();
    void rekey(ByteView key);
    // XOR in place, continuing the stream.
    void apply(std::uint8_t* data, std::size_t n) { apply(data, data, n); }
    // XOR from `in` into `out` (same length; they may be the same buffer).
    void apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

enum class Direction { Outgoing, Incoming };

struct SecurityContext {
    std::array<std::uint8_t, 16> mac_key{}, encrypt_key{}, decrypt_key{}, initial_encrypt_key{},
        initial_decrypt_key{};
    std::size_t key_length = 16;
    std::size_t salt_length = 0;
    std::uint32_t encrypt_uses = 0, decrypt_uses = 0;
    std::uint32_t encrypt_count = 0, decrypt_count = 0;
    Rc4 encrypt_rc4, decrypt_rc4;
    bool salted_mac = true;

    void encrypt(std::uint8_t* data, std::size_t n) { encrypt(data, data, n); }
    void decrypt(std::uint8_t* data, std::size_t n) { decrypt(data, data, n); }
    // Out of place: the caller's copy and the cipher pass become one.
    void encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    void decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    std::array<std::uint8_t, 8> sign(ByteView data, Direction dir, bool salted) const;
    void update_key(Direction dir);
};

class RdpSecurity {
public:
    RdpSecurity() = default;  // no standard security
    static RdpSecurity establish(std::uint32_t method, ByteView client_random, ByteView server_random);
    static RdpSecurity from_role(std::uint32_t method, ByteView client_random, ByteView server_random,
                                 bool server_role);

    bool active() const noexcept { return ctx_ != nullptr; }
    SecurityContext* context() noexcept { return ctx_.get(); }
    const SecurityContext* context() const noexcept { return ctx_.get(); }
    void set_salted_mac(bool on) noexcept {
        if (ctx_) ctx_->salted_mac = on;
    }

    Bytes wrap(std::uint16_t flags, ByteView body);
    Bytes unwrap(ByteView pdu);
    std::pair<std::uint8_t, Bytes> wrap_fastpath(ByteView payload);
    Bytes unwrap_fastpath(std::uint8_t flags, ByteView data);

private:
    std::unique_ptr<SecurityContext> ctx_;
};

// The plaintext PDU with a basic header when flags other than encryption remain.
Bytes rebuild(std::uint16_t flags, ByteView payload);

}  // namespace velmora::rdp
