// The display names of the device systems as the background flows show them.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// The name of an `os_type` code; "未识别" for a code that names no system.
std::string_view os_label(std::int32_t os_type);

}  // namespace velmora
