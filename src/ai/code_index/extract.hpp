// Definitions and references of one source file, found by the language's
// tree-sitter query: captures named "def.KIND" are definitions, "ref.KIND"
// references. Grammars and queries are compiled once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct TSLanguage;
struct TSQuery;

namespace velmora::code_index::extract {

struct Symbol {
    std::string file;
    std::string name;
    std::string kind;
    std::uint64_t line = 0;
    bool is_def = false;
    friend bool operator==(const Symbol&, const Symbol&) = default;
};

struct Bundle {
    const TSLanguage* language = nullptr;
    TSQuery* query = nullptr;
    bool fallback = false;  // the language's own query did not compile
};

// Compiles the query, or the fallback "(ERROR) @def.error" with a warning.
Bundle build_bundle(const TSLanguage* language, std::string_view query);
// The bundle of a parse language name of the walker's table; null for any other.
const Bundle* bundle_for(std::string_view language);
// The parse language names that have a bundle.
const std::vector<std::string_view>& bundle_languages();

// Symbols in match order; none for a file without a parse language (it is
// not read). A read failure is "{path}: {reason}".
std::vector<Symbol> extract_file(const std::filesystem::path& path, std::string_view label);

}  // namespace velmora::code_index::extract
