// What one connection attempt to a remote desktop needs, settled once per open
// from the device's RDP configuration, the device row and the viewer window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/entity/config_rdp.hpp"
#include "core/entity/device.hpp"
#include "core/model/shell/context_shell.hpp"
#include "core/shared.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/info.hpp"
#include "protocol/rdp/core/redirection.hpp"

namespace velmora::rdp {

using RdpContext = ContextBase<entity::config_rdp::Model, Shared<entity::device::Model>>;

inline constexpr std::uint32_t kDefaultPerformanceFlags = 0x6F;

struct ResolvedDesktop {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool follow_window_size = false;
    // The size asked, where the desktop opens smaller (`width`x`height`).
    std::optional<std::pair<std::uint16_t, std::uint16_t>> grow_to;
};

struct RdpSettings {
    std::string host;
    std::uint16_t port = 0;
    std::string domain;
    std::string username;
    std::string password;
    std::uint64_t connect_timeout_seconds = 15;
    std::int64_t keepalive_interval_seconds = 0;
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    bool follow_window_size = false;
    // The size asked at the open, where it opens smaller: asked of the
    // server once it offers display control.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> grow_to;
    std::uint16_t dpi = 0;
    std::uint16_t color_depth = 32;
    std::uint32_t keyboard_layout = 0x0409;
    std::uint32_t performance_flags = kDefaultPerformanceFlags;
    std::uint32_t requested_protocols = 0;
    bool ignore_cert = false;
    bool console_session = false;
    std::optional<std::string> drive_path;
    std::optional<std::string> aad_client_id;
    std::optional<std::string> aad_tenant;
    std::optional<Bytes> load_balance_info;
    std::optional<Bytes> redirection_guid;
    std::optional<Bytes> redirection_password;
    std::optional<AutoReconnectCookie> auto_reconnect_cookie;
    std::uint32_t redirected_session_id = 0;

    // Throws the base's decoding error or an RdpProtocolError on a bad size.
    static RdpSettings build(const RdpContext& context);
    static ResolvedDesktop resolve_desktop(std::optional<std::int16_t> width, std::optional<std::int16_t> height,
                                           const WindowSize& window);
    static std::uint32_t protocols_for(std::int16_t security, const std::optional<std::string>& aad_client_id);
    static std::uint64_t clamp_timeout(std::optional<std::uint64_t> stored);
    void apply_redirection(const Redirection& redirection, std::optional<AutoReconnectCookie> cookie);
};

// The sizes a desktop opens and resizes at, the widest a display-control
// layout names: 200 to 8192 on each side. Fails "rdp desktop size out of
// range: {}x{}" with the size as asked.
void check_desktop_size(std::int64_t width, std::int64_t height);

// One primary monitor of the given size. DPI 0 means the viewer sent none;
// there is no main-screen scale to ask on this platform, so 96 is used.
std::vector<Monitor> desktop_monitors(std::uint16_t width, std::uint16_t height, std::uint16_t dpi);

}  // namespace velmora::rdp
