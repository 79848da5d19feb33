// MCP servers for the tests: the scripted peer of tests/peers/mcp_peer.mjs
// (over stdio as a row's child, or over HTTP as a process of the test) and
// the SDK's server-everything, with the log the scripted peer writes.
#pragma once

#include <dirent.h>

#include <signal.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_list.hpp"
#include "core/entity/ai_mcp_server.hpp"
#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

inline std::filesystem::path peers_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers"; }
inline std::string mcp_peer_script() { return (peers_dir() / "mcp_peer.mjs").string(); }
inline std::string everything_script() {
    return (peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}

// Node's absolute path, from the PATH the tests start with.
inline std::string node_binary() {
    static const std::string found = [] {
        std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::size_t at = 0;
        for (;;) {
            auto end = path.find(':', at);
            auto candidate = std::filesystem::path(path.substr(at, end - at)) / "node";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
            if (end == std::string::npos) return std::string("node");
            at = end + 1;
        }
    }();
    return found;
}

// Every line the scripted peer logged, in order.
inline std::vector<nlohmann::json> peer_log(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

// The JSON-RPC messages the peer received with this method.
inline std::vector<nlohmann::json> received(const std::filesystem::path& file, const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& l : peer_log(file))
        if (l.contains("message") && l["message"].value("method", "") == method) out.push_back(l["message"]);
    return out;
}

// The value of one key of the peer's log lines (pid, env, argv), the first one.
inline nlohmann::json logged(const std::filesystem::path& file, const std::string& key) {
    for (auto& l : peer_log(file))
        if (l.contains(key)) return l[key];
    return nullptr;
}

inline bool pid_alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// The pid out here of the peer that logged to `file` last, found by the name it
// gave itself (a peer inside a PID namespace logs its pid in there); -1 once it is gone.
inline int peer_pid(const std::filesystem::path& file) {
    std::string instance;
    for (auto& l : peer_log(file))
        if (l.contains("instance")) instance = l["instance"].get<std::string>();
    if (instance.empty()) return -1;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    int found = -1;
    while (auto* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string line = proc_text(std::string("/proc/") + e->d_name + "/cmdline");
        if (line.compare(0, instance.size(), instance) == 0) {
            found = std::stoi(e->d_name);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

inline entity::ai_mcp_server::Model mcp_row(std::string id, std::int16_t sort = 0) {
    entity::ai_mcp_server::Model row;
    row.id = std::move(id);
    row.name = "srv-" + row.id;
    row.sort = sort;
    row.enabled = true;
    return row;
}

// A stdio row starting the scripted peer under node, logging to `log`.
inline entity::ai_mcp_server::Model stdio_peer_row(std::string id, const std::filesystem::path& log,
                                                   const std::string& mode = "normal", std::int16_t sort = 0,
                                                   nlohmann::json env = nlohmann::json::object()) {
    auto row = mcp_row(std::move(id), sort);
    row.command = node_binary();
    row.args = nlohmann::json::array({mcp_peer_script(), "--mode=" + mode}).dump();
    env["MCP_PEER_LOG"] = log.string();
    if (!env.contains("MCP_PEER_ECHO")) env["MCP_PEER_ECHO"] = "TOKEN";
    row.env = env.dump();
    return row;
}

// The same as the UI's JSON body of a new row, in the peer's "kit" mode.
inline nlohmann::json kit_body(const std::string& name, int sort, const std::filesystem::path& log,
                               nlohmann::json env = nlohmann::json::object()) {
    env["MCP_PEER_LOG"] = log.string();
    return {{"id", ""},
            {"sort", sort},
            {"name", name},
            {"enabled", true},
            {"transport", 0},
            {"command", node_binary()},
            {"args", nlohmann::json::array({mcp_peer_script(), "--mode=kit"}).dump()},
            {"env", env.dump()}};
}

inline entity::ai_mcp_server::Model http_row(std::string id, const std::string& url, std::int16_t sort = 0) {
    auto row = mcp_row(std::move(id), sort);
    row.transport = 1;
    row.url = url;
    return row;
}

// The scripted peer over streamable HTTP, a process of the test.
class HttpMcpPeer {
public:
    explicit HttpMcpPeer(const std::filesystem::path& log, const std::string& mode = "normal")
        : proc_({"env", "MCP_PEER_LOG=" + log.string(), "node", mcp_peer_script(), "--http", "--mode=" + mode}) {
        auto line = nlohmann::json::parse(proc_.first_line(), nullptr, false);
        if (line.is_object() && line.contains("port")) port_ = line["port"].get<int>();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    bool ready() const { return port_ > 0; }

private:
    ProcessPeer proc_;
    int port_ = 0;
};

// server-everything over streamable HTTP on a port of its own.
class HttpEverything {
public:
    HttpEverything()
        : port_(free_port()),
          proc_({"env", "PORT=" + std::to_string(port_), "node", everything_script(), "streamableHttp"}) {
        ready_ = wait_accepting(port_, std::chrono::seconds(20));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
    bool ready() const { return ready_; }

private:
    std::uint16_t port_;
    ProcessPeer proc_;
    bool ready_ = false;
};

}  // namespace velmora::test
