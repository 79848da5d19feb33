// The one write path of the document-writing tools: call id, protected-path
// guard, Markdown input, approval, output path (only after approval),
// normalisation, then conversion and read-back in a private folder and the
// move into the target's judged folder, under the path's lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/tools/documents/document/markdown_input.hpp"
#include "ai/tools/documents/document/markdown_normalize.hpp"
#include "ai/tools/documents/document/output_check.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora {

class ToolManager;
class ToolConflictManager;

struct DocWriteSpec {
    std::string_view label;  // the tool's name
    std::string_view ext;    // without the dot
    PageBreakTarget target;
    std::function<boost::asio::awaitable<ConvertReport>(std::string, std::filesystem::path)> convert;
    // The file written and the target's path it is logged by; none when the
    // file could not be read back (logged there).
    std::function<boost::asio::awaitable<std::optional<DocCheck>>(std::filesystem::path, std::filesystem::path)>
        read_back;
};

struct DocWriteArgs {
    std::string path;
    MarkdownInput input;
    std::optional<std::string> call_id;
};

// The answer text, also published as the call's one untitled item. Throws AiToolError.
boost::asio::awaitable<std::string> write_document(const DocWriteSpec& spec, const ToolManager& manager,
                                                   const ToolConflictManager& gate, DocWriteArgs args,
                                                   kiln_agent::ToolContext& ctx);

}  // namespace velmora
