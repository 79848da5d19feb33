// The embeddings stand-in (tests/peers/embed_peer.py) on an ephemeral port of
// 127.0.0.1: hashed bags of words, every request recorded, fault switches.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/process/http_client.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

class EmbedPeer {
public:
    EmbedPeer()
        : proc_({"/usr/bin/python3",
                 (std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "embed_peer.py").string()}) {
        auto line = proc_.first_line();
        if (!line.empty()) port_ = static_cast<unsigned short>(std::stoi(line));
    }

    bool started() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Fields replace the current faults; {} resets faults and the request log.
    void control(const nlohmann::json& change) { call(boost::beast::http::verb::post, "/__control", change.dump()); }
    nlohmann::json state() { return nlohmann::json::parse(call(boost::beast::http::verb::get, "/__state", "")); }
    nlohmann::json requests() { return state()["requests"]; }

private:
    std::string call(boost::beast::http::verb verb, const std::string& target, const std::string& body) {
        return http_call(verb, target, body, "application/json", port_).body;
    }

    ProcessPeer proc_;
    unsigned short port_ = 0;
};

}  // namespace velmora::test
