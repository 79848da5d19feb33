// The informational data PDUs that follow logon: Save Session Info (with the
// auto-reconnect cookie), Play Sound, Status Info and Monitor Layout.
#pragma once

#include <optional>

#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/info.hpp"

namespace velmora::rdp {

struct PlaySound {
    std::uint32_t duration = 0;
    std::uint32_t frequency = 0;
};

namespace logon {

std::optional<AutoReconnectCookie> parse_save_session_info(ReadCursor& r);
PlaySound parse_play_sound(ReadCursor& r);
std::uint32_t parse_status_info(ReadCursor& r);
std::uint32_t parse_monitor_layout(ReadCursor& r);

}  // namespace logon

}  // namespace velmora::rdp
