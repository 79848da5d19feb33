// Runs a reference script of tests/peers under Node on a JSON input and reads
// its JSON answer (discarded when it printed none).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::test {

inline nlohmann::json node_oracle(const std::string& script, const nlohmann::json& input) {
    auto peers = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers";
    auto file = std::filesystem::temp_directory_path() /
                ("velmora-oracle-" + std::to_string(::getpid()) + "-" + script + ".json");
    std::ofstream(file) << input.dump();
    std::string cmd = "node " + (peers / script).string() + " " + file.string();
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        ::pclose(p);
    }
    std::filesystem::remove(file);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmora::test
