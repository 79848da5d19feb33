// A stand-in for xdg-open, in a folder of its own first on PATH while in
// scope: each start appends its argument as one line to a file. Without
// `present` the stand-in is a file the system refuses to run, so every start
// fails, however many openers the folders after it hold. PATH keeps all its
// folders: the programs a test starts beside the opener must still be found.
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
        auto script = dir_.path() / "xdg-open";
        if (present) {
            std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_path().string() << "'\n";
        } else {
            // Neither a script nor a binary: its start fails with ENOEXEC, which
            // ends the search along PATH where a missing file would go on.
            std::ofstream(script) << "not a program\n";
        }
        ::chmod(script.c_str(), 0755);
        std::string path = dir_.path().string();
        if (old_path_ && !old_path_->empty()) path += ':' + *old_path_;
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
