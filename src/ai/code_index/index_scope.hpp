// Which configured index folders cover a target path: the one that equals or
// contains it (with the target's prefix inside it), or all that lie inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::code_index::index_scope {

struct ScopeHit {
    std::string dir;                    // as configured (trimmed)
    std::optional<std::string> prefix;  // normalised, ending in "/", when the target lies below `dir`
    friend bool operator==(const ScopeHit&, const ScopeHit&) = default;
};

// Empty: no configured folder equals, contains or lies inside the target.
using IndexScope = std::vector<ScopeHit>;

// Both normalised: the rest of `path` below `ancestor`, ending in "/".
std::optional<std::string> strip_ancestor(std::string_view ancestor, std::string_view path);
IndexScope resolve_index_scope(std::string_view target, const std::vector<std::string>& dirs);
IndexScope scope_from_dirs(std::string_view target, const std::vector<std::string>& dirs);
std::vector<std::filesystem::path> scan_bases(const std::filesystem::path& root, const IndexScope& scope);
bool path_in_prefix(std::string_view path, const std::optional<std::string>& prefix);

}  // namespace velmora::code_index::index_scope
