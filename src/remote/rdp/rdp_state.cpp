#include "remote/rdp/rdp_state.hpp"

#include <utility>

#include <fmt/format.h>

#include "remote/rdp/client_session_factory.hpp"

namespace velmora::rdp {

RdpState RdpState::from_connection(RdpConnection& conn, std::string local_clipboard_text) {
    RdpState s;
    s.channels = std::move(conn.channels);
    s.vc_chunk_size = s.channels.chunk_size;
    s.clipboard = cliprdr::ClipboardState(std::move(local_clipboard_text));
    if (conn.security.active()) s.security = std::make_unique<RdpSecurity>(std::move(conn.security));
    s.share_id = conn.share_id;
    s.user_channel_id = conn.ids.user_channel_id;
    s.io_channel_id = conn.ids.io_channel_id;
    s.message_channel_id = conn.ids.message_channel_id;
    s.desktop_width = conn.desktop_width;
    s.desktop_height = conn.desktop_height;
    s.input_flags = conn.input_flags;
    s.refresh_rect_support = conn.refresh_rect_supported;
    s.suppress_output_support = conn.suppress_output_supported;
    s.frame_ack_enabled = conn.frame_acknowledge;
    return s;
}

std::optional<std::string> RdpState::beyond_server(std::uint32_t width, std::uint32_t height) const {
    if (max_desktop_area == 0 || std::uint64_t(width) * height <= max_desktop_area) return std::nullopt;
    return fmt::format("rdp desktop size beyond the server's {} pixels: {}x{}", max_desktop_area, width, height);
}

std::optional<DesktopLayout> LayoutGate::take(std::uint16_t width, std::uint16_t height, Clock::time_point now) {
    if (applying_until && now < *applying_until) return std::nullopt;
    applying_until.reset();
    if (!wanted) return std::nullopt;
    std::optional<DesktopLayout> next = std::exchange(wanted, std::nullopt);
    // Sent again, a layout in place changes nothing, and a server may not
    // answer it at all.
    if (next == sent && next->width == width && next->height == height) return std::nullopt;
    sent = next;
    applying_until = now + kApplyLimit;
    return next;
}

}  // namespace velmora::rdp
