// NTLMv2 client of the CredSSP exchange: the three messages, the keys derived
// from the password and the session key, and message sealing with extended
// session security. Every CHALLENGE field is bounds-checked against the message.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/security.hpp"

namespace velmora::rdp::ntlm {

inline constexpr std::uint32_t NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NEGOTIATE_SIGN = 0x00000010;
inline constexpr std::uint32_t NEGOTIATE_SEAL = 0x00000020;
inline constexpr std::uint32_t NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr std::uint32_t NEGOTIATE_56 = 0x80000000;

inline constexpr std::uint32_t kClientFlags = NEGOTIATE_56 | NEGOTIATE_KEY_EXCH | NEGOTIATE_128 | NEGOTIATE_VERSION |
                                              NEGOTIATE_EXTENDED_SESSIONSECURITY | NEGOTIATE_ALWAYS_SIGN |
                                              NEGOTIATE_NTLM | NEGOTIATE_SEAL | NEGOTIATE_SIGN | REQUEST_TARGET |
                                              NEGOTIATE_UNICODE;

// AV pair ids of the target information.
inline constexpr std::uint16_t MsvAvEOL = 0;
inline constexpr std::uint16_t MsvAvFlags = 6;
inline constexpr std::uint16_t MsvAvTimestamp = 7;

using Key = std::array<std::uint8_t, 16>;

struct Challenge {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 8> server_challenge{};
    Bytes target_name;
    Bytes target_info;                     // the AV pairs as received, MsvAvEOL included
    std::optional<std::uint64_t> timestamp;  // MsvAvTimestamp, when the server sent one
};

// Every malformed CHALLENGE fails with kind Authentication.
Challenge parse_challenge(ByteView message);

Bytes build_negotiate(std::uint32_t flags = kClientFlags);

// MD4 of the UTF-16LE password (the NT hash).
Key nt_hash(std::string_view password);
// HMAC-MD5(NT hash, UTF-16LE(upper(user) + domain)).
Key ntowfv2(const Key& nt_hash, std::string_view user, std::string_view domain);

// What the AUTHENTICATE message is made of; the random parts are inputs so
// known-answer vectors can be reproduced.
struct AuthenticateInput {
    std::string user;
    std::string domain;
    std::string workstation;
    Key response_key;  // NTOWFv2
    std::array<std::uint8_t, 8> client_challenge{};
    Key exported_session_key{};
    std::uint64_t time = 0;  // FILETIME, used when the server sent no timestamp
};

struct Authenticated {
    Bytes message;
    Bytes lm_response;
    Bytes nt_response;
    Key session_base_key{};
    Key exported_session_key{};
    Bytes encrypted_session_key;
    bool has_mic = false;
};

// The AUTHENTICATE message for `challenge`; `negotiate` and `challenge_raw`
// feed the MIC, computed when the server sent a timestamp.
Authenticated build_authenticate(const AuthenticateInput& in, const Challenge& challenge, ByteView negotiate,
                                 ByteView challenge_raw);

// Signing and sealing of one direction after the handshake.
class Sealer {
public:
    Sealer(const Key& exported_session_key, bool client_to_server, bool key_exch);
    // The 16-byte signature followed by the sealed message.
    Bytes seal(ByteView message);
    // The message of a signature-and-sealed blob, checked; kind Authentication on a mismatch.
    Bytes unseal(ByteView blob);
    const Key& sign_key() const noexcept { return sign_key_; }
    const Key& seal_key() const noexcept { return seal_key_; }

private:
    Key sign_key_{};
    Key seal_key_{};
    Rc4 rc4_;
    bool key_exch_ = true;
    std::uint32_t seq_ = 0;
};

// UTF-8 text as UTF-16LE bytes.
Bytes utf16(std::string_view text);

}  // namespace velmora::rdp::ntlm
