// Progress records of remote opens (SSH, Telnet, RDP) and the RDP desktop size.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json/record.hpp"

namespace velmora {

// One step of an open: a stage (1xx), a prompt or the opened session (2xx),
// the open channel (SSH 300) or a failure with its text as data.
struct OpenSshStep {
    float progress = 0;
    std::uint16_t step_type = 0;
    std::optional<json::Value> data;
};
VELMORA_JSON(OpenSshStep, (progress, step_type, data))

struct OpenTelnetStep {
    float progress = 0;
    std::uint16_t step_type = 0;
    std::optional<json::Value> data;
};
VELMORA_JSON(OpenTelnetStep, (progress, step_type, data))

struct OpenRdpStep {
    float progress = 0;
    std::uint16_t step_type = 0;
    std::optional<json::Value> data;
};
VELMORA_JSON(OpenRdpStep, (progress, step_type, data))

struct RespRdpDesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
VELMORA_JSON(RespRdpDesktopSize, (width, height))

}  // namespace velmora
