// The per-user data directory.
#pragma once

#include <filesystem>

namespace velmora::data_dir {

// Where the data directory is to be, chosen once at start-up:
// `VELMORA_DATA_DIR` when set, else `$XDG_DATA_HOME/velmora`, else
// `~/.local/share/velmora`, made absolute. Start-up exports it as
// `VELMORA_DATA_DIR`. Throws `Error` when none can be determined.
std::filesystem::path resolve();

// The data directory in use: `VELMORA_DATA_DIR`, as start-up set it. Every
// part of the program takes it from here. Throws `Error` "VELMORA_DATA_DIR
// not set" when it is unset, empty or not UTF-8.
std::filesystem::path from_env();

// Creates `dir` (its missing parents with default permissions) readable by
// its owner only (0700, whatever the umask); an existing `dir` of this user is
// tightened to 0700. Secrets, host names and terminal text live below it.
// Throws `Error` when it cannot be made or is not a directory.
void create_private(const std::filesystem::path& dir);

}  // namespace velmora::data_dir
