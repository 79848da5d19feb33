// Demand Active, Confirm Active, the finalization PDUs and the slow-path
// control PDUs of the active session.
#pragma once

#include <array>
#include <vector>

#include "protocol/rdp/core/capabilities.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct DemandActive {
    std::uint32_t share_id = 0;
    ServerCapabilitySets capabilities;
};

using PersistentKeyLists = std::array<std::vector<std::uint64_t>, 5>;

inline constexpr std::uint16_t CTRLACTION_REQUEST_CONTROL = 1;
inline constexpr std::uint16_t CTRLACTION_GRANTED_CONTROL = 2;
inline constexpr std::uint16_t CTRLACTION_COOPERATE = 4;

namespace activation {

DemandActive parse_demand_active(ReadCursor& r);
Bytes build_confirm_active(std::uint32_t share_id, std::uint16_t source, const ClientCapabilityConfig& config);
Bytes build_synchronize(std::uint32_t share_id, std::uint16_t source, std::uint16_t target_user);
Bytes build_control(std::uint32_t share_id, std::uint16_t source, std::uint16_t action);
Bytes build_persistent_key_list(std::uint32_t share_id, std::uint16_t source, const PersistentKeyLists& keys);
Bytes build_font_list(std::uint32_t share_id, std::uint16_t source);
Bytes build_refresh_rect(std::uint32_t share_id, std::uint16_t source, std::uint16_t width, std::uint16_t height);
Bytes build_suppress_output(std::uint32_t share_id, std::uint16_t source, std::uint8_t allow, std::uint16_t width,
                            std::uint16_t height);
Bytes build_shutdown_request(std::uint32_t share_id, std::uint16_t source);
Bytes build_frame_acknowledge(std::uint32_t share_id, std::uint16_t source, std::uint32_t frame_id);

}  // namespace activation

}  // namespace velmora::rdp
