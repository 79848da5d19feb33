// The one error value of the RDP library: a coarse kind and an English message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace velmora::rdp {

enum class RdpError : std::uint8_t {
    Underrun = 0,
    Protocol = 1,
    Unsupported = 2,
    Encoding = 3,
    Authentication = 4,
    Rejected = 5,
};

// "buffer underrun", "invalid sequence of protocol bytes", ...
const char* display_text(RdpError kind) noexcept;
// The variant name: "Underrun", "Protocol", ...
const char* variant_name(RdpError kind) noexcept;

// Thrown by every fallible operation of the library; owns its message so it
// outlives the input and crosses threads.
class RdpProtocolError : public std::exception {
public:
    RdpProtocolError(RdpError kind, std::string message);

    RdpError kind;
    std::string message;

    // "kind text: message"; what() returns the same.
    const std::string& display() const noexcept { return display_; }
    // RdpProtocolError { kind: Underrun, message: "..." }
    std::string debug() const;
    const char* what() const noexcept override { return display_.c_str(); }

private:
    std::string display_;
};

template <class... Args>
[[noreturn]] void fail(RdpError kind, fmt::format_string<Args...> f, Args&&... args) {
    throw RdpProtocolError(kind, fmt::format(f, std::forward<Args>(args)...));
}

// The underrun every bounded read reports: "need {} bytes, have {}".
[[noreturn]] void fail_underrun(std::size_t need, std::size_t have);

}  // namespace velmora::rdp
