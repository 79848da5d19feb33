// Records of the fatal page and of the run marker.
#pragma once

#include <cstdint>
#include <string>

#include "core/json/record.hpp"

namespace velmora {

// The fatal page: kind 1 = start-up failed, 2 = the master key is broken.
struct RespFatalError {
    std::int16_t kind = 1;
    std::string message;

    bool operator==(const RespFatalError&) const = default;
};
VELMORA_JSON(RespFatalError, (kind, message))

// The run marker: JSON {"pid", "version", "startedAt"}.
struct RespRunMarker {
    std::uint32_t pid = 0;
    std::string version;
    std::int64_t started_at = 0;  // milliseconds since the Unix epoch

    bool operator==(const RespRunMarker&) const = default;
};
VELMORA_JSON(RespRunMarker, (pid, version, started_at))
VELMORA_JSON_OPTIONS(RespRunMarker, o) { o.camel_case(); }

}  // namespace velmora
