// A recording stand-in for xdg-open, first on PATH while in scope: each start
// appends its argument as one line to a file. Folders holding another
// xdg-open leave PATH meanwhile, so without `present` every start fails.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/temp_dir.hpp"
#include "support/async.hpp"

namespace velmora::test {

class FakeOpener {
public:
    explicit FakeOpener(bool present = true) {
        if (const char* path = std::getenv("PATH")) old_path_ = path;
        if (present) {
            auto script = dir_.path() / "xdg-open";
            std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_path().string() << "'\n";
            ::chmod(script.c_str(), 0755);
        }
        std::string path = present ? dir_.path().string() : std::string();
        std::string rest = old_path_.value_or("");
        for (std::size_t at = 0; at <= rest.size();) {
            auto end = rest.find(':', at);
            if (end == std::string::npos) end = rest.size();
            auto entry = rest.substr(at, end - at);
            at = end + 1;
            if (entry.empty() || std::filesystem::exists(std::filesystem::path(entry) / "xdg-open")) continue;
            if (!path.empty()) path += ':';
            path += entry;
        }
        ::setenv("PATH", path.c_str(), 1);
    }
    ~FakeOpener() {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    FakeOpener(const FakeOpener&) = delete;
    FakeOpener& operator=(const FakeOpener&) = delete;

    // Every argument opened so far, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Waits for the n-th opening (the opener runs detached).
    bool opened_count(std::size_t n) const {
        return eventually([&] { return opened().size() >= n; }, std::chrono::seconds(10));
    }

private:
    std::filesystem::path log_path() const { return dir_.path() / "opened.txt"; }

    TempDir dir_;
    std::optional<std::string> old_path_;
};

}  // namespace velmora::test
