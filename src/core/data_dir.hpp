// The per-user data directory.
#pragma once

#include <filesystem>

namespace velmora::data_dir {

// `VELMORA_DATA_DIR` when set, else `$XDG_DATA_HOME/velmora`, else
// `~/.local/share/velmora`. Throws `Error` when none can be determined.
std::filesystem::path resolve();

}  // namespace velmora::data_dir
