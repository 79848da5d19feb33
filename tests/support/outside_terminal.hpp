// A terminal of the user's, opened outside the assistant's sandboxes: the
// path of its other end, which no command may open.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace velmora::test {

class OutsideTerminal {
public:
    OutsideTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            if (const char* name = ::ptsname(master_)) path_ = name;
        }
    }
    ~OutsideTerminal() {
        if (master_ >= 0) ::close(master_);
    }
    OutsideTerminal(const OutsideTerminal&) = delete;
    OutsideTerminal& operator=(const OutsideTerminal&) = delete;
    // Empty when none could be opened.
    const std::string& path() const { return path_; }

private:
    int master_;
    std::string path_;
};

}  // namespace velmora::test
