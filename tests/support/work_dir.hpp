// A fresh folder under the test's working directory, for tests whose files
// must not live under /tmp (the read-only sandbox covers /tmp with an empty one).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velmora::test {

struct WorkDir {
    std::filesystem::path path;
    explicit WorkDir(const std::string& prefix = "work") {
        std::string tmpl = (std::filesystem::current_path() / (prefix + "-XXXXXX")).string();
        path = std::filesystem::path(::mkdtemp(tmpl.data()));
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
};

}  // namespace velmora::test
