// Finished text in fenced blocks, so the model reads it verbatim and not as
// Markdown: one block, or one labelled block per page.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::transcript {

// "```text\n{text}\n```": the fence one backtick longer than the text's
// longest run, at least three.
std::string fenced(std::string_view text);
// The label line, the block of the text with line feeds stripped at both
// ends, and a final line feed.
std::string fenced_page(std::string_view label, std::string_view text);
// Every page (label, text) as `fenced_page`, joined with "\n".
std::string compose_pages(const std::vector<std::pair<std::string, std::string>>& pages);

}  // namespace velmora::transcript
