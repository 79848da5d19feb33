#include "remote/rdp/rdp_settings.hpp"

#include <algorithm>
#include <cmath>

#include "core/entity/term_base.hpp"
#include "encode/output_encoder.hpp"
#include "protocol/rdp/core/error.hpp"
#include "protocol/rdp/core/x224.hpp"

namespace velmora::rdp {

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
    if (!s || s->empty()) return std::nullopt;
    return s;
}

}  // namespace

ResolvedDesktop RdpSettings::resolve_desktop(std::optional<std::int16_t> width, std::optional<std::int16_t> height,
                                             const WindowSize& window) {
    std::int64_t w = window.pixel_width, h = window.pixel_height;
    if (width) {
        if (*width < 0) fail(RdpError::Protocol, "invalid rdp desktop width: {}", *width);
        w = *width;
    }
    if (height) {
        if (*height < 0) fail(RdpError::Protocol, "invalid rdp desktop height: {}", *height);
        h = *height;
    }
    check_desktop_size(w, h);
    ResolvedDesktop d;
    d.width = std::uint16_t(w & ~std::int64_t(1));
    d.height = std::uint16_t(h & ~std::int64_t(1));
    d.follow_window_size = !width && !height;
    // A server is asked for a desktop beyond what H.264 codes only through
    // display control, whose offer says how large a desktop it takes: the
    // open starts at the largest size of the same shape that H.264 codes.
    if (!encode::OutputEncoder::takes(d.width, d.height)) {
        d.grow_to = std::pair{d.width, d.height};
        double scale = std::sqrt(encode::OutputEncoder::kMaxMacroblocks * 256.0 / (double(d.width) * d.height));
        do {
            d.width = std::uint16_t(std::max(200.0, d.width * scale)) & ~1u;
            d.height = std::uint16_t(std::max(200.0, d.height * scale)) & ~1u;
            scale = 0.99;
        } while (!encode::OutputEncoder::takes(d.width, d.height));
    }
    return d;
}

std::uint32_t RdpSettings::protocols_for(std::int16_t security, const std::optional<std::string>& aad_client_id) {
    std::uint32_t p = security == 1   ? PROTOCOL_SSL
                      : security == 2 ? PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX
                                      : PROTOCOL_SSL | PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX;
    if (security != 1 && non_empty(aad_client_id)) p |= PROTOCOL_RDSAAD;
    return p;
}

std::uint64_t RdpSettings::clamp_timeout(std::optional<std::uint64_t> stored) {
    if (!stored) return 15;
    return std::clamp<std::uint64_t>(*stored, 3, 120);
}

RdpSettings RdpSettings::build(const RdpContext& context) {
    entity::config_rdp::Model row = context.config.get();
    entity::ConfigTermBase base = entity::get_base(row);
    std::string host = context.device.read()->host;

    RdpSettings s;
    s.host = std::move(host);
    s.port = base.port;
    s.domain = row.domain.value_or("");
    s.username = base.username.value_or("");
    s.password = base.password.value_or("");
    s.connect_timeout_seconds = clamp_timeout(base.connect_timeout_seconds);
    s.keepalive_interval_seconds = std::int64_t(base.keepalive_interval_seconds);
    auto desk = resolve_desktop(row.desktop_width, row.desktop_height, context.size);
    s.desktop_width = desk.width;
    s.desktop_height = desk.height;
    s.follow_window_size = desk.follow_window_size;
    s.grow_to = desk.grow_to;
    s.dpi = context.size.dpi;
    s.color_depth = row.color_depth == 16 || row.color_depth == 24 ? std::uint16_t(row.color_depth) : 32;
    s.keyboard_layout = std::uint32_t(row.keyboard_layout);
    s.performance_flags = row.performance_flags ? std::uint32_t(*row.performance_flags) : kDefaultPerformanceFlags;
    s.requested_protocols = protocols_for(row.security, row.aad_client_id);
    s.ignore_cert = row.ignore_cert;
    s.console_session = row.console_session;
    s.drive_path = non_empty(row.drive_path);
    s.aad_client_id = non_empty(row.aad_client_id);
    s.aad_tenant = non_empty(row.aad_tenant);
    return s;
}

void RdpSettings::apply_redirection(const Redirection& r, std::optional<AutoReconnectCookie> cookie) {
    if (auto target = r.target_host()) host = *target;
    if (r.user_name) username = *r.user_name;
    if (r.domain) domain = *r.domain;
    load_balance_info = r.load_balance_info;
    redirection_password = r.password;
    redirection_guid = r.redirection_guid;
    redirected_session_id = r.session_id;
    auto_reconnect_cookie = cookie;
    if (r.password_is_encrypted) requested_protocols |= PROTOCOL_RDSTLS;
}

void check_desktop_size(std::int64_t w, std::int64_t h) {
    if (w < 200 || w > 8192 || h < 200 || h > 8192) fail(RdpError::Protocol, "rdp desktop size out of range: {}x{}", w, h);
}

std::vector<Monitor> desktop_monitors(std::uint16_t width, std::uint16_t height, std::uint16_t dpi) {
    std::uint32_t use = dpi != 0 ? dpi : 96;
    return {Monitor::from_size(std::uint16_t(width & ~1u), std::uint16_t(height & ~1u), use, true)};
}

}  // namespace velmora::rdp
