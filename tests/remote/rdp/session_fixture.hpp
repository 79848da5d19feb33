// What the RDP session tests and benchmarks share: the open context of a
// device on loopback and a look at the process's threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/entity/config_rdp.hpp"
#include "core/entity/term_base.hpp"
#include "remote/rdp/rdp_settings.hpp"
#include "support/async.hpp"
#include "support/threads_named.hpp"

namespace velmora::rdp::test {

struct Row {
    std::uint16_t port = 0;
    std::optional<std::string> user = std::string("velmora");
    std::optional<std::string> password = std::string("velmora");
    std::int16_t security = 1;  // TLS
    std::optional<std::string> drive_path;
};

// An 800x600 desktop on 127.0.0.1, any certificate accepted.
inline std::shared_ptr<RdpContext> context_of(const Row& r) {
    auto cfg = entity::config_rdp::make_default();
    entity::ConfigTermBase base;
    base.port = r.port;
    base.username = r.user;
    base.password = r.password;
    base.connect_timeout_seconds = 5;
    cfg.base = entity::encode_term_base(base);
    cfg.desktop_width = 800;
    cfg.desktop_height = 600;
    cfg.color_depth = 32;
    cfg.security = r.security;
    cfg.ignore_cert = true;
    cfg.drive_path = r.drive_path;
    entity::device::Model dev;
    dev.host = "127.0.0.1";
    WindowSize win;
    win.pixel_width = 800;
    win.pixel_height = 600;
    return std::make_shared<RdpContext>(
        RdpContext{Shared<entity::config_rdp::Model>(cfg), win, Shared<entity::device::Model>(dev)});
}

using velmora::test::threads_named;

// The decode and encode threads of every session have ended.
inline bool pipeline_threads_gone(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return velmora::test::eventually(
        [] { return threads_named("rdp-decode") == 0 && threads_named("rdp-encode") == 0; }, limit);
}

}  // namespace velmora::rdp::test
