// Capability sets: the server's, reduced to the values that steer the client,
// and the client's own declaration.
#pragma once

#include <array>
#include <optional>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

// An empty optional means the server did not send the value. The plain fields cannot tell a
// missing set from a zero, except the desktop size, which is nonzero in every parsed result.
struct ServerCapabilitySets {
    std::optional<std::uint32_t> vc_chunk_size;
    std::optional<std::uint32_t> multifragment_max_request_size;
    std::optional<std::uint32_t> surface_command_flags;
    std::optional<std::uint32_t> frame_ack_max_unacknowledged;
    // Reduced to bit 0 by the parser, so it holds 0 or 1.
    std::optional<std::uint16_t> large_pointer_flags;
    // Raw server bytes; negotiate_order_support turns them into the 0 or 1 form.
    std::array<std::uint8_t, 32> order_support{};
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t preferred_bits_per_pixel = 0;
    std::uint16_t input_flags = 0;
    bool desktop_resize = false;
    bool refresh_rect_supported = false;
    bool suppress_output_supported = false;
    bool bitmap_codecs_advertised = false;
    // Off unless the General set announces it (some servers never do).
    bool salted_checksum = false;
};

// Input of write_client_capability_sets. An empty optional leaves its set out of the list
// altogether.
struct ClientCapabilityConfig {
    std::optional<std::uint32_t> surface_command_flags;
    std::optional<std::uint32_t> frame_ack_max_unacknowledged;
    std::optional<std::uint32_t> multifragment_max_request_size;
    std::optional<std::uint16_t> large_pointer_flags;
    std::uint32_t keyboard_layout = 0x409;
    // Copied into the order set unchanged; the default offers no orders.
    std::array<std::uint8_t, 32> order_support{};
    std::uint32_t vc_chunk_size = 1600;
    std::uint16_t share_node_id = 0;
    std::uint16_t color_depth = 32;
    // Written as given, with no check for zero.
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    std::uint16_t input_flags = 0x0001;
    bool bitmap_codecs = false;
};

namespace capabilities {

inline constexpr std::uint16_t ENC_SALTED_CHECKSUM = 0x0010;
// Entries of the five bitmap cache cells: announced to the server and held
// by the client's bitmap cache, so the two cannot differ.
inline constexpr std::array<std::uint16_t, 5> kBitmapCacheCells = {600, 600, 2048, 4096, 2048};

// Fails on a malformed set or a missing desktop size, so a returned value is complete.
ServerCapabilitySets parse_server_capability_sets(ReadCursor& r, std::uint16_t count);
// The number of sets varies with the configuration, so it is returned to the caller instead of
// being a constant.
std::uint16_t write_client_capability_sets(WriteCursor& w, const ClientCapabilityConfig& config);
std::array<std::uint8_t, 32> negotiate_order_support(const std::array<std::uint8_t, 32>& server);

// Each of these appends one complete set, header included. None keeps a count, so whoever calls
// one directly must add it to its own total.
void write_brush(WriteCursor& w);
void write_glyph_cache(WriteCursor& w);
void write_offscreen_cache(WriteCursor& w);
void write_virtual_channel(WriteCursor& w, std::uint32_t chunk_size);
void write_sound(WriteCursor& w);
void write_share(WriteCursor& w, std::uint16_t node_id);
void write_color_cache(WriteCursor& w);
void write_font(WriteCursor& w);
void write_control(WriteCursor& w);
void write_window_activation(WriteCursor& w);
void write_bitmap_cache_v3_codec_id(WriteCursor& w);
void write_multifragment_update(WriteCursor& w, std::uint32_t max_request_size);
void write_large_pointer(WriteCursor& w, std::uint16_t flags);
void write_surface_commands(WriteCursor& w, std::uint32_t cmd_flags);
void write_bitmap_codecs(WriteCursor& w);
void write_frame_acknowledge(WriteCursor& w, std::uint32_t max_unacknowledged);

}  // namespace capabilities

}  // namespace velmora::rdp
