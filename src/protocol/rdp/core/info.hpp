// The Client Info PDU (logon data) and the local time zone it carries.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct AutoReconnectCookie {
    std::uint32_t version = 0;
    std::uint32_t logon_id = 0;
    std::array<std::uint8_t, 16> random_bits{};
};

struct ClientInfoSettings {
    std::string domain;
    std::string user_name;
    std::string password;
    std::optional<Bytes> password_blob;
    std::optional<AutoReconnectCookie> auto_reconnect;
    std::uint32_t performance_flags = 0;
};

struct SystemTime {
    std::uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0,
                  milliseconds = 0;
};

struct TimeZoneInformation {
    std::int32_t bias = 0;
    std::array<std::uint16_t, 32> standard_name{};
    SystemTime standard_date;
    std::int32_t standard_bias = 0;
    std::array<std::uint16_t, 32> daylight_name{};
    SystemTime daylight_date;
    std::int32_t daylight_bias = 0;
};

inline constexpr std::uint32_t CLIENT_INFO_FLAGS = 0x000347FB;

namespace info {

Bytes build_client_info(const ClientInfoSettings& settings);

}  // namespace info

namespace timezone {

// The identifier from TZ, else from the system's localtime link.
std::string local_identifier();
// Minutes to add to local time to get UTC, at this moment.
std::int32_t local_bias();
TimeZoneInformation local_time_zone();
void write_time_zone_information(WriteCursor& w);
void write_time_zone(WriteCursor& w, const TimeZoneInformation& tz);
void write_utf16_units(WriteCursor& w, const std::array<std::uint16_t, 32>& units);
void write_dynamic_time_zone(WriteCursor& w);
// The first 31 UTF-16 units of `name`, zero-filled to 32.
std::array<std::uint16_t, 32> name_units(std::string_view name);

}  // namespace timezone

}  // namespace velmora::rdp
