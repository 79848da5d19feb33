// The per-user data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {
class HeldDir;
}

namespace velmora::data_dir {

// Where the data directory is to be, chosen once at start-up:
// `VELMORA_DATA_DIR` when set, else `$XDG_DATA_HOME/velmora`, else
// `~/.local/share/velmora`, made absolute. Start-up exports it as
// `VELMORA_DATA_DIR`. Throws `Error` when none can be determined.
std::filesystem::path resolve();

// The data directory in use: `VELMORA_DATA_DIR`, as start-up set it, or
// `reach` of it once it has moved. Every part of the program takes it from
// here. Throws `Error` "VELMORA_DATA_DIR not set" when it is unset, empty or
// not UTF-8.
std::filesystem::path from_env();

// Creates `dir` (its missing parents with default permissions) readable by
// its owner only (0700, whatever the umask); an existing `dir` of this user is
// tightened to 0700. Secrets, host names and terminal text live below it.
// A `dir` in a data directory that has moved is made through `reach`.
// Throws `Error` when it cannot be made or is not a directory.
void create_private(const std::filesystem::path& dir);

// Start-up: the data directory `dir` (made already) held by its descriptor
// from here on, and its name as the kernel gives it (no link on the way)
// exported as `VELMORA_DATA_DIR`. Throws `Error`.
void hold(const std::filesystem::path& dir);
// The data directory start-up holds, while `VELMORA_DATA_DIR` names it; none
// before `hold` (a test of a part alone).
std::shared_ptr<const HeldDir> held();
// When the held data directory is no longer at its path (moved, removed or
// covered): the text that says so and where it is now. Each new finding is
// logged once and handed to the `on_moved` callback.
std::optional<std::string> moved();
void on_moved(std::function<void(const std::string& text)> callback);
// `path` itself; or, while the data directory has moved and `path` lies in
// its old place, the same place reached through the held descriptor: the
// program works on in the folder it holds and makes nothing at the old path.
std::filesystem::path reach(const std::filesystem::path& path);
// `path` reached through the held descriptor whenever it lies in the data
// directory, moved or not: for what holds on to a name for the whole run
// (the daily log files).
std::filesystem::path through(const std::filesystem::path& path);

}  // namespace velmora::data_dir
