// The configured index folders kept sound: path normalisation (all
// comparisons of the code index are case-insensitive), the check of one
// folder and the cleaning of a whole list, with one refusal line per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::code_index::index_guard {

inline constexpr std::size_t kMaxIndexDirs = 5;

// Lossy UTF-8, "\" as "/", lowercased, trailing "/" removed ("/" when empty).
std::string normalize(std::string_view path);
// A folder is not its own ancestor; /a/b is no ancestor of /a/bc.
bool is_ancestor(std::string_view ancestor, std::string_view path);
bool is_artifact_dir(std::string_view path);
// The trimmed text, or throws Error with the refusal.
std::string validate_index_dir(std::string_view text);

struct NormalizedDirs {
    std::vector<std::string> accepted;
    std::vector<std::string> errors;
};
NormalizedDirs normalize_index_dirs(const std::vector<std::string>& dirs);

}  // namespace velmora::code_index::index_guard
