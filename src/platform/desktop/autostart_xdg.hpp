// Start at login on Linux: the XDG autostart entry "velmora.desktop" in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), starting the
// program's own executable with no arguments.
#pragma once

#include <filesystem>

namespace velmora::autostart_xdg {

// Throws Error when neither XDG_CONFIG_HOME nor HOME is usable.
std::filesystem::path entry_path();
// Whether the entry exists.
bool enabled();
// Writes the entry (its folder made when missing).
void enable();
// Removes the entry; an absent one is fine.
void disable();

}  // namespace velmora::autostart_xdg
