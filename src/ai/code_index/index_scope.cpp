/*
 * Maps a target folder to the configured folders that cover it or lie below it, and matches row
 * paths against the resulting prefix. That prefix is cut from a normalised path and ends in a
 * slash, the form path_in_prefix relies on.
 */
#include "ai/code_index/index_scope.hpp"

#include <algorithm>

#include "ai/code_index/index_guard.hpp"
#include "core/utf8_util.hpp"

namespace velmora::code_index::index_scope {

// /w/app and /w/app/src give src/, whose slash keeps src2/a.cpp from matching. Equal paths give
// none.
std::optional<std::string> strip_ancestor(std::string_view ancestor, std::string_view path) {
    std::string q = std::string(ancestor) + "/";
    if (path.size() <= q.size() || !path.starts_with(q)) return std::nullopt;
    std::string rest(path.substr(q.size()));
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return rest + "/";
}

// An equal or covering folder settles the result at once; otherwise folders below the target add
// up: /w collects /w/a and /w/b.
IndexScope resolve_index_scope(std::string_view target, const std::vector<std::string>& dirs) {
    auto t = index_guard::normalize(target);
    IndexScope out;
    for (const auto& entry : dirs) {
        auto trimmed = std::string(utf8_util::trim(entry));
        if (trimmed.empty()) continue;
        auto d = index_guard::normalize(trimmed);
        if (d == t) return {{trimmed, std::nullopt}};
        if (auto rest = strip_ancestor(d, t)) return {{trimmed, std::move(rest)}};
        if (strip_ancestor(t, d)) out.push_back({trimmed, std::nullopt});
    }
    return out;
}

IndexScope scope_from_dirs(std::string_view target, const std::vector<std::string>& dirs) {
    return resolve_index_scope(target, index_guard::normalize_index_dirs(dirs).accepted);
}

std::vector<std::filesystem::path> scan_bases(const std::filesystem::path& root, const IndexScope& scope) {
    if (scope.empty()) return {root};
    std::vector<std::filesystem::path> out;
    for (const auto& hit : scope) out.emplace_back(hit.dir);
    return out;
}

bool path_in_prefix(std::string_view path, const std::optional<std::string>& prefix) {
    if (!prefix) return true;
    std::string p = utf8_util::to_lower(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p.starts_with(*prefix);
}

}  // namespace velmora::code_index::index_scope
