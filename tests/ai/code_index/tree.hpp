// Project trees made by the code index tests: files with their contents
// under a fresh temporary folder, removed with the test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "ai/tool_support.hpp"
#include "core/error.hpp"

namespace velmora::test {

using ScopedEnv = EnvVar;

struct Tree {
    fs::path root;
    Tree() {
        static std::mt19937_64 gen{std::random_device{}()};
        root = fs::temp_directory_path() / ("velmora-index-" + std::to_string(gen()));
        fs::create_directories(root);
    }
    ~Tree() {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    fs::path path(const std::string& rel) const { return rel.empty() ? root : root / rel; }
    fs::path write(const std::string& rel, const std::string& text = "x\n") const {
        auto p = path(rel);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }
    std::string rel(const fs::path& p) const { return fs::relative(p, root).generic_string(); }
};

// Runs a shell command; its exit code.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Everything a command prints.
inline std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// The detailed text of what `fn` throws, or "no error".
inline std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "no error";
}

}  // namespace velmora::test
