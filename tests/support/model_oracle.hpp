// The vendors' npm clients as an oracle: model_oracle.js reads one answer of
// the scripted peer and prints what the vendor client saw as one JSON line.
#pragma once

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora::test {

inline std::filesystem::path peers_dir() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers"; }

inline bool oracle_available() {
    for (const char* pkg : {"openai", "@anthropic-ai/sdk", "ollama", "eventsource-parser"}) {
        if (!std::filesystem::exists(peers_dir() / "node_modules" / pkg)) return false;
    }
    return std::system("node --version > /dev/null 2>&1") == 0;
}

// The oracle's answer; a line that is not JSON comes back as {"unreadable": line}.
inline nlohmann::json oracle(const std::string& mode, const std::string& url) {
    const std::string cmd =
        "timeout 60 node " + (peers_dir() / "model_oracle.js").string() + " " + mode + " " + url + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    try {
        return nlohmann::json::parse(out);
    } catch (const std::exception&) {
        return nlohmann::json{{"unreadable", out}};
    }
}

}  // namespace velmora::test
