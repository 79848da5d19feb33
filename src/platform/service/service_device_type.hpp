// Operating-system detection from the first output of a terminal login.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Code of "nothing detected"; every other code names an operating system.
inline constexpr std::int16_t kOsUnknown = 700;

// The code of the first marker row that the (lower-cased) text contains, or 700.
std::int16_t match_device_os_from_banner(std::string_view bytes);

// The code of the machine this runs on: its Linux distribution's, from the
// first readable of `files` (os-release), else 199 (another Linux).
std::int16_t local_os_type(std::initializer_list<std::string_view> files = {"/etc/os-release",
                                                                         "/usr/lib/os-release"});

// One per terminal connection, used from one task at a time. Decides on at
// most the first 8192 bytes after `start`, and gives up at the first output
// that arrives 5 s or more after it.
class DeviceOsDetector {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxBuffer = 8192;
    static constexpr Clock::duration kWindow = std::chrono::seconds(5);

    // Arms the detector once; later calls change nothing.
    void start(Clock::time_point now = Clock::now());
    // The detected code on the one call that detects; 700 on every other call.
    std::int16_t observe(std::string_view chunk, Clock::time_point now = Clock::now());

    bool done() const noexcept { return done_; }
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    void finish();

    std::string buffer_;
    std::optional<Clock::time_point> deadline_;
    bool done_ = false;
};

}  // namespace velmora
