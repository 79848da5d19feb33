// The file manager's messages as the FTP benchmarks send and await them on
// a socket.io client.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/entity/config_ftp.hpp"
#include "core/entity/term_base.hpp"
#include "socket_bench.hpp"

namespace velmora::bench {

// The FTP profile of an anonymous login to a server on 127.0.0.1.
inline entity::config_ftp::Model anonymous_ftp(std::uint16_t port, std::int16_t security) {
    auto cfg = entity::config_ftp::make_default();
    entity::ConfigTermBase base;
    base.port = port;
    base.username = "anonymous";
    base.password = "";
    cfg.base = entity::encode_term_base(base);
    cfg.security = security;
    return cfg;
}

// The first packet holding `needle` (and `also`); an error event ends the run.
inline std::string read_until(SocketClient& client, const std::string& needle, const std::string& also = "") {
    for (;;) {
        auto p = client.read();
        if (p.find(needle) != std::string::npos && p.find(also) != std::string::npos) return p;
        if (p.find("\"type\":51,") != std::string::npos) {
            std::fprintf(stderr, "error event: %s\n", p.c_str());
            std::_Exit(1);
        }
    }
}

// A string member of a packet's JSON.
inline std::string field(const std::string& packet, const std::string& name) {
    auto at = packet.find("\"" + name + "\":\"") + name.size() + 4;
    return packet.substr(at, packet.find('"', at) - at);
}

// A copy (type 49) of `names` from one side's folder to the other's.
inline std::string transfer(const std::string& side, const std::vector<std::string>& names, const std::string& from,
                                   const std::string& to, const std::string& source, const std::string& target) {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
    return R"(42["msg",{"type":49,"session_id":"req","payload":{"data":{"names":[)" + list + R"(],"sourcePath":")" +
           from + R"(","targetPath":")" + to + R"(","sideSessionId":")" + side + R"(","sourceClientTransferId":")" +
           source + R"(","targetClientTransferId":")" + target + R"("}}}])";
}

}  // namespace velmora::bench
