// The per-user data directory.
#pragma once

#include <filesystem>

namespace velmora::data_dir {

// `VELMORA_DATA_DIR` when set, else `$XDG_DATA_HOME/velmora`, else
// `~/.local/share/velmora`. Throws `Error` when none can be determined.
std::filesystem::path resolve();

// `VELMORA_DATA_DIR` alone, for stores that live nowhere else; throws
// "failed to read VELMORA_DATA_DIR" (with the reason) when it is unset or not UTF-8.
std::filesystem::path from_env();

// Creates `dir` (its missing parents with default permissions) readable by
// its owner only (0700, whatever the umask); an existing `dir` of this user is
// tightened to 0700. Secrets, host names and terminal text live below it.
// Throws `Error` when it cannot be made or is not a directory.
void create_private(const std::filesystem::path& dir);

}  // namespace velmora::data_dir
