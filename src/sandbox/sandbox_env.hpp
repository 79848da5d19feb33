// What of the program's own environment reaches the processes the assistant
// starts: all of it but the variables whose names say they hold a secret
// (KEY, SECRET, TOKEN, PASSWORD or CREDENTIAL, in any case) and the
// program's own VELMORA_ settings, unless VELMORA_KEEP_ENV names them.
#pragma once

#include <string_view>

namespace velmora::sandbox_env {

// The setting that names the variables kept all the same (comma or space separated).
inline constexpr std::string_view kKeepSetting = "VELMORA_KEEP_ENV";

// Whether the program's variable `name` is handed on to such a process.
bool inherited(std::string_view name);

}  // namespace velmora::sandbox_env
