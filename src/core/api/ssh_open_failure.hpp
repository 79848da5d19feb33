// The diagnostic report of an SSH open that failed with nobody at the screen:
// the error, the steps the open went through, the stage that failed and a hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/record.hpp"
#include "core/model/ws/open_step.hpp"

namespace velmora {

// How an open's error names a host key that nobody has trusted yet (or one
// that differs from the key trusted before).
inline constexpr std::string_view kHostKeyNotTrusted = "Host key verification failed";

enum class SshOpenFailureClass : std::int8_t {
    Connect = 0,
    Handshake = 1,
    Auth = 2,
    Channel = 3,
    Cancelled = 4,
    NeedsInteraction = 5,
    Unclassified = 6,
};

struct RespSshOpenFailure {
    std::string device_id;
    bool ok = false;
    std::string message;
    std::optional<std::uint16_t> last_step;
    std::int8_t failure_class = 6;
    std::string hint;
    std::vector<std::uint16_t> steps;
};
VELMORA_JSON(RespSshOpenFailure, (device_id, ok, message, last_step, failure_class, hint, steps))

RespSshOpenFailure build_ssh_open_failure(std::string_view device_id, std::string_view message,
                                          const std::vector<OpenSshStep>& steps);
// The report as compact JSON text, keys in declaration order.
std::string format_ssh_open_failure(std::string_view device_id, std::string_view message,
                                    const std::vector<OpenSshStep>& steps);
// The error of a failed headless open: the report's JSON text, the report
// itself carried for callers that show it as text.
Error ssh_open_failure_error(std::string_view device_id, std::string_view message,
                             const std::vector<OpenSshStep>& steps);
// The report as a reader sees it: the message, then the hint.
std::string describe_ssh_open_failure(const RespSshOpenFailure& report);
// An error's text, an open failure described rather than given as JSON.
std::string open_failure_text(const std::exception& e);

}  // namespace velmora
