// The account-service stand-in (tests/peers/account_service.py) on an
// ephemeral port of 127.0.0.1: accounts, tokens, devices and codes kept across
// the programs that come and go, its requests and its fault switches.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/process/http_client.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

class AccountPeer {
public:
    AccountPeer()
        : proc_({"/usr/bin/python3",
                 (std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "account_service.py").string()}) {
        auto line = proc_.first_line();
        if (!line.empty()) port_ = static_cast<unsigned short>(std::stoi(line));
    }

    bool started() const { return port_ != 0; }
    unsigned short port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    nlohmann::json state() { return nlohmann::json::parse(call("GET", "/__state", "")); }
    void control(const std::string& what, const nlohmann::json& body) { call("POST", "/__control/" + what, body.dump()); }

    void account(const std::string& email, const std::string& password, bool disabled = false) {
        control("account", {{"email", email}, {"password", password}, {"disabled", disabled}});
    }
    // Answers `path` with `fault` (see the script) until cleared or used `times` times.
    void fault(const std::string& path, nlohmann::json fault) {
        fault["path"] = path;
        control("fault", fault);
    }
    void clear_fault(const std::string& path) { control("fault", {{"path", path}, {"clear", true}}); }

    // Requests seen for `path` (every path when empty), oldest first.
    std::vector<nlohmann::json> requests(const std::string& path = {}) {
        std::vector<nlohmann::json> out;
        auto all = state();
        for (auto& r : all["requests"])
            if (path.empty() || r["path"] == path) out.push_back(r);
        return out;
    }
    std::size_t count(const std::string& path) { return requests(path).size(); }
    // The code last sent to `email`.
    std::string code(const std::string& email) { return state()["codes"].value(email, ""); }

private:
    std::string call(const std::string& method, const std::string& target, const std::string& body) {
        namespace http = boost::beast::http;
        return http_call(method == "GET" ? http::verb::get : http::verb::post, target, body, "application/json", port_).body;
    }

    ProcessPeer proc_;
    unsigned short port_ = 0;
};

}  // namespace velmora::test
