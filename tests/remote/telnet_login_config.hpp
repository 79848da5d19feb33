// The Telnet settings of a device behind the telnetd peer: its login
// ("tester", "s3cret") on `port`, at most `max_sessions` logins at once.
#pragma once

#include <cstdint>
#include <string>

#include "core/entity/config_telnet.hpp"
#include "core/entity/term_base.hpp"

namespace velmora::test {

inline entity::config_telnet::Model telnetd_login_config(std::string device_id, std::uint16_t port,
                                                         std::int16_t max_sessions) {
    auto cfg = entity::config_telnet::make_default();
    entity::ConfigTermBase base;
    base.port = port;
    base.username = "tester";
    base.password = "s3cret";
    entity::set_base(cfg, base);
    cfg.device_id = std::move(device_id);
    cfg.max_sessions = max_sessions;
    return cfg;
}

}  // namespace velmora::test
