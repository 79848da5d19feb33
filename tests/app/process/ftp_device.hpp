// FTP devices of the real program, made over its routes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "http_client.hpp"

namespace velmora::test {

// A plain FTP device on 127.0.0.1 at `port` that logs in anonymously; its id.
inline std::string ftp_device(std::uint16_t port) {
    using nlohmann::json;
    using boost::beast::http::verb;
    json device{{"id", ""}, {"name", "ftp"}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
    const std::string id =
        data_of(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()))["device"]["id"];
    auto full = data_of(http_call(verb::get, "/device/" + id + "/with_config"));
    full["config_ftp"]["base"]["port"] = port;
    full["config_ftp"]["base"]["username"] = "anonymous";
    full["config_ftp"]["base"]["password"] = "";
    full["config_ftp"]["security"] = 0;
    data_of(http_call(verb::post, "/device/update_with_config", full.dump()));
    return id;
}

}  // namespace velmora::test
