// A fresh folder for tests whose files a read-only sandbox must still see: under
// the test's working directory, or, where that lies in a folder the sandbox
// makes private (a checkout under /tmp), under the user's home.
#pragma once

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sandbox/sandbox.hpp"

namespace velmora::test {

struct WorkDir {
    std::filesystem::path path;
    explicit WorkDir(const std::string& prefix = "work") {
        std::string tmpl = (base() / (prefix + "-XXXXXX")).string();
        path = std::filesystem::path(::mkdtemp(tmpl.data()));
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    static bool sandbox_shows(const std::filesystem::path& dir) {
        std::error_code ec;
        const auto at = std::filesystem::weakly_canonical(dir, ec).string() + "/";
        for (const auto& p : sandbox_private_dirs()) {
            if (at.starts_with(p + "/")) return false;
        }
        return true;
    }
    static std::filesystem::path base() {
        const auto here = std::filesystem::current_path();
        if (sandbox_shows(here)) return here;
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && sandbox_shows(pw->pw_dir)) {
            return pw->pw_dir;
        }
        return here;
    }
};

}  // namespace velmora::test
