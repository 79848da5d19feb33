// Whole-file reads and writes with the system's reason on failure; writes
// that readers never see half done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Writes `bytes` to a temporary file beside `file` (a name of its own per
// call, so two writers of one file do not share it) and renames it over
// `file`. Throws `Error` with the system's message; the temporary file is
// removed on failure.
void write_file_replace(const std::filesystem::path& file, std::string_view bytes);

// The whole file; throws `Error` with the system's message.
std::string read_whole_file(const std::filesystem::path& file);

}  // namespace velmora
