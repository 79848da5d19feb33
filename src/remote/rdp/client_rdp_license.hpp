// The client licence a server issued, kept on disk under the data directory,
// one file per client name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::client_rdp_license {

std::filesystem::path license_path(std::string_view client_name);
// Nothing when no licence is stored.
std::optional<Bytes> load(std::string_view client_name);
// Written beside the file, then renamed over it: readers see the old or the new licence.
void store(std::string_view client_name, ByteView license);

}  // namespace velmora::rdp::client_rdp_license
