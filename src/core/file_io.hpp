// Whole-file reads and writes with the system's reason on failure; writes
// that readers never see half done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Writes `bytes` to a temporary file beside `file` (a name of its own per
// call, so two writers of one file do not share it) and renames it over
// `file`. Throws `Error` with the system's message; the temporary file is
// removed on failure.
void write_file_replace(const std::filesystem::path& file, std::string_view bytes);

// The step of a replacing write that failed, and the system's errno.
struct ReplaceFailure {
    enum class Step { Create, Write, Mode, Rename } step;
    int err;
};

// ".{name}.{pid}.velmix-tmp" beside `file`: the temporary name of a replacing
// write, one per file and process (its writers take turns).
std::filesystem::path temp_beside(const std::filesystem::path& file);

// Writes `bytes` through the temporary file `tmp` beside `file`: a stale
// non-folder of that name is removed, the file is created exclusively (links
// not followed) with `create_mode`, given `mode` when set, and renamed over
// `file`. On failure the temporary file is gone and the failed step returned.
std::optional<ReplaceFailure> replace_through(const std::filesystem::path& file, const std::filesystem::path& tmp,
                                              std::string_view bytes, mode_t create_mode,
                                              std::optional<mode_t> mode = std::nullopt);

// The same inside the folder `dir` (a descriptor, or AT_FDCWD), with names
// taken from it: the folder cannot be swapped between the steps.
std::optional<ReplaceFailure> replace_through_at(int dir, const char* file, const char* tmp, std::string_view bytes,
                                                 mode_t create_mode, std::optional<mode_t> mode = std::nullopt);

// The whole file; throws `Error` with the system's message.
std::string read_whole_file(const std::filesystem::path& file);

}  // namespace velmora
