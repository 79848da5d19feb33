// Records of the fatal page and of the run marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The fatal page: kind 1 = start-up failed, 2 = the master key is broken.
struct RespFatalError {
    std::int16_t kind = 1;
    std::string message;
};

// The run marker: JSON {"pid", "version", "startedAt"}.
struct RespRunMarker {
    std::uint32_t pid = 0;
    std::string version;
    std::int64_t started_at = 0;
};

std::string to_json_text(const RespFatalError& value);
std::string to_json_text(const RespRunMarker& value);
// Throws Error when the text is not a marker (missing field, wrong type).
RespRunMarker parse_run_marker(std::string_view text);

}  // namespace velmora
