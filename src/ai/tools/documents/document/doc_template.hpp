// The layout templates of the document converter, kept as files under
// {data}/tools/document where pandoc reads them. A name carries the first 8
// hex digits of its content's SHA-256, so a changed template gets a file of
// its own; a file is written once, through a temporary name and a rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::doc_template {

// {data}/tools/document, created when missing. Throws AiToolError (execution).
std::filesystem::path template_dir(const std::filesystem::path& data_dir);

// The HTML5 pandoc template of PDF output (A4 pages for the PDF engine).
std::string_view pdf_template_text();
// "template-{8 hex}.html" in the template folder, written when missing.
std::filesystem::path pdf_template_path(const std::filesystem::path& data_dir);

// The Word style sheet with its three font placeholders filled in.
std::string rendered_styles();
// The default reference document with "word/styles.xml" replaced by `styles`;
// every other entry copied raw. Throws AiToolError (execution).
std::string replace_styles(std::string_view reference, std::string_view styles);
// "reference-{version}-{8 hex of the rendered styles}.docx".
std::string reference_docx_name(std::string_view pandoc_version);

// Writes `bytes` as `file` unless it exists; via a temporary name beside it.
// Throws AiToolError "write {}: {}".
void write_once(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velmora::doc_template
