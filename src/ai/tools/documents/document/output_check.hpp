// The read-back of a written document: counts that show whether something
// readable came out, and the lines the tool's answer carries for them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct DocCheck {
    std::string summary;
    std::vector<std::string> issues;

    // "[回读] {summary}" and one "[回读] 异常: {}" line per issue.
    std::string describe() const;
};

// Pages and text-layer characters of a written PDF (blocking; takes the PDF
// lock). Throws the extraction's AiToolError.
DocCheck check_pdf(const std::filesystem::path& pdf);
// Headings, tables, images and characters of Markdown read back from a document.
DocCheck inspect_markdown(std::string_view text);

}  // namespace velmora
