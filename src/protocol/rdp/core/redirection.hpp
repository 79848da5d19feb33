// The Server Redirection PDU of a connection broker.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

// Filled by redirection::parse. An optional without a value means that the server did not send the
// field.
struct Redirection {
    std::uint32_t session_id = 0;
    std::optional<std::string> target_net_address;
    // Its presence alone makes target_host return nothing, whatever names or addresses came with
    // it.
    std::optional<Bytes> load_balance_info;
    std::optional<std::string> user_name;
    std::optional<std::string> domain;
    // Raw bytes as received, limited to 512 unless password_is_encrypted is set.
    std::optional<Bytes> password;
    std::optional<std::string> target_fqdn;
    std::optional<std::string> target_netbios_name;
    std::optional<Bytes> redirection_guid;
    std::vector<std::string> target_net_addresses;
    bool password_is_encrypted = false;

    // Nothing when the client reconnects to the same host (load-balance info) or none is named.
    std::optional<std::string> target_host() const;
};

namespace redirection {

// Bits of the flag word that tell which fields follow. Their numeric order is not the wire order:
// parse reads 0x8000 and 0x10000 before 0x0800.
inline constexpr std::uint32_t LB_TARGET_NET_ADDRESS = 0x00000001;
inline constexpr std::uint32_t LB_LOAD_BALANCE_INFO = 0x00000002;
inline constexpr std::uint32_t LB_USERNAME = 0x00000004;
inline constexpr std::uint32_t LB_DOMAIN = 0x00000008;
inline constexpr std::uint32_t LB_PASSWORD = 0x00000010;
inline constexpr std::uint32_t LB_NOREDIRECT = 0x00000080;
inline constexpr std::uint32_t LB_TARGET_FQDN = 0x00000100;
inline constexpr std::uint32_t LB_TARGET_NETBIOS_NAME = 0x00000200;
inline constexpr std::uint32_t LB_TARGET_NET_ADDRESSES = 0x00000800;
inline constexpr std::uint32_t LB_CLIENT_TSV_URL = 0x00001000;
inline constexpr std::uint32_t LB_PASSWORD_IS_PK_ENCRYPTED = 0x00004000;
inline constexpr std::uint32_t LB_REDIRECTION_GUID = 0x00008000;
inline constexpr std::uint32_t LB_TARGET_CERTIFICATE = 0x00010000;

// Returns nothing if the server set LB_NOREDIRECT; malformed packets fail instead.
std::optional<Redirection> parse(ReadCursor& r);
// Reads a 32-bit byte count and that many bytes of UTF-16LE, and returns UTF-8 up to the first
// zero unit.
std::string read_unicode(ReadCursor& r);
Bytes read_binary(ReadCursor& r);

}  // namespace redirection

}  // namespace velmora::rdp
