// Cleaning terminal control sequences out of text.
#pragma once

#include <string>
#include <string_view>

namespace velmora::ansi_util {

// The text without CSI and OSC sequences, other escapes and control
// characters; tab and line feed stay.
std::string strip_ansi(std::string_view text);

}  // namespace velmora::ansi_util
