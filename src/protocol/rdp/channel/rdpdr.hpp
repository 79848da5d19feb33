// The device redirection static virtual channel ("rdpdr"): the core
// exchange, one redirected drive, and the framing of device I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::rdpdr {

inline constexpr std::uint16_t RDPDR_CTYP_CORE = 0x4472;
inline constexpr std::uint16_t PAKID_CORE_SERVER_ANNOUNCE = 0x496E;
inline constexpr std::uint16_t PAKID_CORE_CLIENTID_CONFIRM = 0x4343;
inline constexpr std::uint16_t PAKID_CORE_CLIENT_NAME = 0x434E;
inline constexpr std::uint16_t PAKID_CORE_SERVER_CAPABILITY = 0x5350;
inline constexpr std::uint16_t PAKID_CORE_CLIENT_CAPABILITY = 0x4350;
inline constexpr std::uint16_t PAKID_CORE_USER_LOGGEDON = 0x554C;
inline constexpr std::uint16_t PAKID_CORE_DEVICELIST_ANNOUNCE = 0x4441;
inline constexpr std::uint16_t PAKID_CORE_DEVICE_REPLY = 0x6472;
inline constexpr std::uint16_t PAKID_CORE_DEVICE_IOREQUEST = 0x4952;
inline constexpr std::uint16_t PAKID_CORE_DEVICE_IOCOMPLETION = 0x4943;

inline constexpr std::uint32_t kDriveDeviceId = 1;
inline constexpr std::uint32_t RDPDR_USER_LOGGEDON_PDU = 0x4;
inline constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;

struct RdpdrState {
    std::uint32_t client_id = 0;
    std::uint32_t server_io_code1 = 0;
    // extendedPDU of the server's general capability set.
    std::uint32_t server_extended_pdu = 0;
    std::uint16_t version_major = 0;
    std::uint16_t version_minor = 0;
    bool id_confirmed = false;
    bool caps_received = false;
    bool logged_on = false;
    bool device_announced = false;
};

struct DeviceIoRequest {
    std::uint32_t device_id = 0;
    std::uint32_t file_id = 0;
    std::uint32_t completion_id = 0;
    std::uint32_t major_function = 0;
    std::uint32_t minor_function = 0;
    Bytes data;
};

struct RdpdrOutcome {
    std::vector<Bytes> messages;
    std::optional<DeviceIoRequest> io_request;
};

RdpdrOutcome process(RdpdrState& st, std::string_view computer_name, const std::optional<std::string>& folder,
                     ByteView message);
Bytes build_io_completion(std::uint32_t device_id, std::uint32_t completion_id, std::uint32_t io_status,
                          ByteView data);

void read_server_announce(RdpdrState& st, ReadCursor& c);
Bytes build_client_id_confirm(const RdpdrState& st);
Bytes build_client_name(std::string_view computer_name);
void read_server_capability_sets(RdpdrState& st, ReadCursor& c);
Bytes build_client_capability(const RdpdrState& st);
// Nothing unless the announcement is due; sets `device_announced` when it is.
std::optional<Bytes> build_device_list(RdpdrState& st, const std::optional<std::string>& folder);
RdpdrOutcome read_io_request(ReadCursor& c);
// The PreferredDosName of a folder: up to 8 upper-case letters and digits of
// its last component.
std::string dos_name(std::string_view folder);

}  // namespace velmora::rdp::rdpdr
