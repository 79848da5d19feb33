// The body of /device/save_with_config for a device on 127.0.0.1 with its RDP
// profile, as the interface saves it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::test {

// security: 0 standard RDP security, 1 TLS.
inline nlohmann::json rdp_device_body(const std::string& name, std::uint16_t port, int security, bool ignore_cert) {
    using nlohmann::json;
    // The id goes out empty; save_device in the RDP process test reads the device's id from the
    // answer instead.
    json device = {{"id", ""},     {"name", name},       {"host", "127.0.0.1"}, {"type", 1},
                   {"os_type", 0}, {"profile", nullptr}, {"updated_at", 0}};
    // Null desktop_width and desktop_height fix no size, so the size sent with the open applies; a
    // test may overwrite both, and 0 by 0 then counts as a fixed size and fails the open.
    json rdp = {{"id", ""},
                {"base", {{"port", port}, {"username", "na"}, {"password", "x"}, {"keepalive_interval_seconds", 0}}},
                {"device_id", ""},
                {"domain", nullptr},
                {"color_depth", 32},
                {"security", security},
                {"ignore_cert", ignore_cert},
                {"console_session", false},
                {"keyboard_layout", 1033},
                {"desktop_width", nullptr},
                {"desktop_height", nullptr},
                {"performance_flags", nullptr},
                {"drive_path", nullptr},
                {"aad_client_id", nullptr},
                {"aad_tenant", nullptr}};
    // Each inner pair starts with a string, so nlohmann builds an object, not an array; callers
    // change fields through these two keys before dumping it.
    return json{{"device", device}, {"config_rdp", rdp}};
}

}  // namespace velmora::test
