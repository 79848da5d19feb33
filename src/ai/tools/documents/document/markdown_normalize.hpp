// Markdown repaired before conversion (line ends, HTML line breaks, page
// breaks of the target, image paths) and the problems that break the
// structure the templates expect, as short texts for the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ConvertReport;
struct DocCheck;

enum class PageBreakTarget { Pdf, Docx };

struct Normalized {
    std::string text;
    std::vector<std::string> issues;  // in the order found, at most 8, no repeats
};

namespace markdown_normalize {

inline constexpr std::size_t kMaxIssues = 8;

Normalized normalize(std::string_view text, const std::optional<std::filesystem::path>& base_dir,
                     PageBreakTarget target);
// A text over 40 characters cut to 40 and "…".
std::string shorten(std::string_view text);

}  // namespace markdown_normalize

// The tool's answer: the written file, the read-back check, the converter's
// warnings and, with issues, the Markdown conventions.
std::string describe_result(std::string_view label, const ConvertReport& report,
                            const std::vector<std::string>& issues, const std::optional<DocCheck>& check);

}  // namespace velmora
