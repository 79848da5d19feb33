// Progress records of remote opens (SSH, Telnet, RDP) and the RDP desktop size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora {

// One step of an open: a stage (1xx), a prompt or the opened session (2xx),
// the open channel (SSH 300) or a failure with its text as data. The three
// protocols send the same record.
struct OpenStep {
    float progress = 0;
    std::uint16_t step_type = 0;
    std::optional<json::Value> data;
};
VELMORA_JSON(OpenStep, (progress, step_type, data))

using OpenSshStep = OpenStep;
using OpenTelnetStep = OpenStep;
using OpenRdpStep = OpenStep;

struct RespRdpDesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // "jpeg" where the desktop is beyond what H.264 codes: its large changes
    // come as JPEG patches instead of video. Absent for video.
    std::optional<std::string> codec;
};
VELMORA_JSON(RespRdpDesktopSize, (width, height, codec))
VELMORA_JSON_OPTIONS(RespRdpDesktopSize, o) { o.omit_none({"codec"}); }

}  // namespace velmora
