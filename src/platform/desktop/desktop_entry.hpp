// What the program's desktop entries (the file-manager action, the autostart
// entry) share: the program's own path, the user's home and Exec quoting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::desktop_entry {

// The running program's executable, resolved.
std::optional<std::filesystem::path> own_executable();
// HOME, when set and valid UTF-8.
std::optional<std::filesystem::path> home_dir();
// An argument of a desktop entry's Exec line, quoted as that format wants.
std::string exec_quoted(const std::string& arg);

}  // namespace velmora::desktop_entry
