// Where the Markdown of a document-writing tool comes from (a file named by
// `source`, or the text in `markdown`), the record shown at the approval
// gate, and the checking and creating of the output path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct MarkdownConfirm {
    std::string path;
    std::optional<std::string> source;
    std::uint64_t markdown_chars = 0;
};

struct MarkdownInput {
    static constexpr std::uint64_t kMaxSourceBytes = 20971520;

    std::optional<std::string> source;
    std::optional<std::string> markdown;

    // The text of `source` when it is given, else a non-blank `markdown`.
    // Throws AiToolError (execution).
    std::string load() const;
    MarkdownConfirm confirm(std::string_view path) const;
    // The folder of a given `source`, against which relative images resolve.
    std::optional<std::filesystem::path> base_dir() const;
};

// The output path checked (absolute, extension `ext` in any letter case);
// the writer makes its missing folders. Throws AiToolError (execution).
std::filesystem::path resolve_output(std::string_view path, std::string_view ext);

}  // namespace velmora
