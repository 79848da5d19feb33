// Keyboard and mouse input: fast-path and slow-path events and the PDUs
// that carry them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/security.hpp"

namespace velmora::rdp {

inline constexpr std::uint16_t INPUT_FLAG_MOUSEX = 0x0004;
inline constexpr std::uint16_t INPUT_FLAG_FASTPATH_INPUT = 0x0008;
inline constexpr std::uint16_t INPUT_FLAG_UNICODE = 0x0010;
inline constexpr std::uint16_t INPUT_FLAG_FASTPATH_INPUT2 = 0x0020;
inline constexpr std::uint16_t INPUT_FLAG_MOUSE_RELATIVE = 0x0080;
inline constexpr std::uint16_t INPUT_FLAG_MOUSE_HWHEEL = 0x0100;

namespace input {

// (extended event, pointerFlags)
std::pair<bool, std::uint16_t> pointer_button(std::uint8_t button, bool pressed, std::uint16_t input_flags);

Bytes scancode_event(std::uint16_t scancode, bool pressed, bool extended);
Bytes unicode_event(std::uint16_t code_unit, bool pressed, std::uint16_t input_flags);
Bytes button_event(std::uint8_t button, bool pressed, std::uint16_t x, std::uint16_t y, std::uint16_t input_flags);
Bytes move_event(std::uint16_t x, std::uint16_t y);
Bytes move_relative_event(std::int16_t dx, std::int16_t dy, std::uint16_t input_flags);
Bytes wheel_event(std::int16_t delta, bool horizontal, std::uint16_t x, std::uint16_t y, std::uint16_t input_flags);
Bytes sync_event(bool scroll_lock, bool num_lock, bool caps_lock, bool kana_lock);

Bytes slowpath_scancode_event(std::uint16_t scancode, bool pressed, bool extended);
Bytes slowpath_unicode_event(std::uint16_t code_unit, bool pressed, std::uint16_t input_flags);
Bytes slowpath_button_event(std::uint8_t button, bool pressed, std::uint16_t x, std::uint16_t y,
                            std::uint16_t input_flags);
Bytes slowpath_move_event(std::uint16_t x, std::uint16_t y);
Bytes slowpath_move_relative_event(std::int16_t dx, std::int16_t dy, std::uint16_t input_flags);
Bytes slowpath_wheel_event(std::int16_t delta, bool horizontal, std::uint16_t x, std::uint16_t y,
                           std::uint16_t input_flags);
Bytes slowpath_sync_event(bool scroll_lock, bool num_lock, bool caps_lock, bool kana_lock);

// One share data PDU per event.
std::vector<Bytes> build_slowpath_input_pdus(std::uint32_t share_id, std::uint16_t source,
                                             const std::vector<Bytes>& events);

}  // namespace input

namespace fastpath {

// At most 15 events per PDU, each PDU wrapped by the connection's security.
std::vector<Bytes> build_input_pdus(const std::vector<Bytes>& events, RdpSecurity& security);

}  // namespace fastpath
}  // namespace velmora::rdp
