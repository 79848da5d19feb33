// Client side of the licensing exchange that follows the Client Info PDU.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct LicenseKeys {
    std::array<std::uint8_t, 16> mac_salt_key{};
    std::array<std::uint8_t, 16> encryption_key{};
    std::array<std::uint8_t, 20> hardware_id{};
};

struct LicenseState {
    std::string user_name;
    std::string machine_name = "velmora";
    std::optional<Bytes> stored_license;
    std::optional<LicenseKeys> keys;
};

struct LicenseReply {
    Bytes bytes;
};
struct LicenseDone {
    std::optional<Bytes> license;
};
using LicenseOutcome = std::variant<LicenseReply, LicenseDone>;

namespace license {

inline constexpr std::uint8_t LICENSE_REQUEST = 0x01;
inline constexpr std::uint8_t PLATFORM_CHALLENGE = 0x02;
inline constexpr std::uint8_t NEW_LICENSE = 0x03;
inline constexpr std::uint8_t UPGRADE_LICENSE = 0x04;
inline constexpr std::uint8_t ERROR_ALERT = 0xFF;
inline constexpr std::uint8_t LICENSE_INFO = 0x12;
inline constexpr std::uint8_t NEW_LICENSE_REQUEST = 0x13;
inline constexpr std::uint8_t PLATFORM_CHALLENGE_RESPONSE = 0x15;

// `pdu` starts with the basic security header (after unwrapping).
LicenseOutcome process(LicenseState& state, ByteView pdu);
LicenseOutcome answer_license_request(LicenseState& state, ReadCursor& body);
LicenseOutcome answer_platform_challenge(LicenseState& state, ReadCursor& body);
LicenseOutcome accept_license(LicenseState& state, ReadCursor& body);
LicenseOutcome read_error_alert(ReadCursor& body);

Bytes build_pdu(std::uint8_t type, ByteView body);
void write_blob(WriteCursor& w, std::uint16_t type, ByteView data);
void write_premaster_blob(WriteCursor& w, ByteView data);
Bytes terminated(std::string_view text);
Bytes encrypt(const LicenseKeys& keys, ByteView data);
Bytes decrypt_verified(const LicenseKeys& keys, ByteView ciphertext, ByteView mac);

}  // namespace license

}  // namespace velmora::rdp
