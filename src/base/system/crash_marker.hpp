// The run marker: a file that exists exactly while the process runs. A marker
// left by a run that did not end cleanly becomes the last-crash record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/api/resp_fatal.hpp"

namespace velmora::crash_marker {

// Turns a leftover marker into last-crash.json, then writes this run's marker.
// Never fails: problems become WARN lines.
void arm(const std::filesystem::path& data_dir, const std::string& version);
// Removes this run's marker.
void disarm(const std::filesystem::path& data_dir);
// The last-crash record once (the file is deleted), from VELMORA_DATA_DIR.
std::optional<RespRunMarker> take_last_crash();

}  // namespace velmora::crash_marker
