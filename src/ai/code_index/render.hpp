// Texts a model reads within a token budget: the code map of a symbol list
// (with a directory overview when the listing does not fit), a symbol lookup
// and line-search hits. Pure functions; they never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/code_index/extract.hpp"
#include "ai/code_index/walker.hpp"

namespace velmora::code_index::render {

using extract::Symbol;
using RefCounts = std::unordered_map<std::string, std::uint64_t>;
// Definitions per file text, in map order.
using FileDefs = std::vector<std::pair<std::string, std::vector<Symbol>>>;

inline constexpr std::size_t kDefaultBudget = 8192;
inline constexpr std::size_t kMinBudget = 512;

struct DirMap {
    std::string text;
    bool truncated = false;
};

std::int64_t score_def(const Symbol& def, std::optional<std::string_view> filter, const RefCounts& refs);

// Budget: `max_tokens` × 4 characters (8192 without), at least 512.
std::string render_map(const std::filesystem::path& root, const std::vector<Symbol>& symbols,
                       std::optional<std::string_view> filter, std::optional<std::uint64_t> max_tokens);
DirMap render_dir_map_at(const std::filesystem::path& root, const FileDefs& files,
                         std::optional<std::string_view> filter, const RefCounts& refs, unsigned depth,
                         std::size_t budget);
// Definitions matching the name (exact, then by length), a page of 8 from `offset`,
// each with its references in the same file.
std::string render_symbol(const std::filesystem::path& root, const std::vector<Symbol>& symbols, std::string_view name,
                          std::optional<std::string_view> kind, std::uint64_t offset);
std::string render_group(const std::filesystem::path& root, const std::vector<walker::SearchHit>& hits);
// The path below the root (a case-sensitive, component-wise prefix), "/"
// separated; the whole path when the root is no prefix or nothing is left.
std::string relative_display(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace velmora::code_index::render
