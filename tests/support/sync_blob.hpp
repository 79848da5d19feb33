// The second opinion on cloud sync blobs (tests/peers/sync_blob.py, with
// python3-argon2 and python3-cryptography): seals, opens, derives, and makes
// or reads whole cloud copies.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::test {

inline bool sync_blob_available() { return std::system("/usr/bin/python3 -c 'import argon2, cryptography' 2>/dev/null") == 0; }

inline nlohmann::json sync_blob(const nlohmann::json& request) {
    static std::atomic<int> n{0};
    auto script = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "sync_blob.py";
    auto file = std::filesystem::temp_directory_path() /
                ("velmora-sync-blob-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".json");
    std::ofstream(file) << request.dump();
    std::string cmd = "/usr/bin/python3 " + script.string() + " " + file.string();
    std::string text;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto got = std::fread(buf, 1, sizeof buf, p)) text.append(buf, got);
        ::pclose(p);
    }
    std::filesystem::remove(file);
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace velmora::test
