// Telnet devices of the real program, made over its routes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "http_client.hpp"

namespace velmora::test {

// A Telnet device on 127.0.0.1 at `port` that logs in as "tester"; its id.
inline std::string telnet_device(const std::string& name, std::uint16_t port, std::optional<int> connect_timeout = {}) {
    using nlohmann::json;
    using boost::beast::http::verb;
    json row{{"id", ""}, {"name", name}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
    const std::string id =
        data_of(http_call(verb::post, "/device/save_with_config", json{{"device", row}}.dump()))["device"]["id"];
    auto full = data_of(http_call(verb::get, "/device/" + id + "/with_config"));
    auto& base = full["config_telnet"]["base"];
    base["port"] = port;
    base["username"] = "tester";
    base["password"] = "s3cret";
    if (connect_timeout) base["connect_timeout_seconds"] = *connect_timeout;
    data_of(http_call(verb::post, "/device/update_with_config", full.dump()));
    return id;
}

}  // namespace velmora::test
