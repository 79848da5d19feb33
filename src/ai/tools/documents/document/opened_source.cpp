/*
 * Opens a document once through the path guard and shares the open file only after its type and
 * size pass, so the checks and later reads use the same descriptor; a document that fails leaves
 * as an AiToolError.
 */
#include "ai/tools/documents/document/opened_source.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/ai_tool_error.hpp"

namespace velmora {

std::shared_ptr<const GuardedFile> open_document_source(
    const std::filesystem::path& path, std::string_view named, std::uint64_t max_bytes,
    const std::function<std::string(const std::string& cause)>& unopened_text) {
    GuardedFile::Failure unopened;
    auto opened = GuardedFile::open(path, unopened);
    // A refusal by the guard keeps the guard's own text; for other open failures the caller words
    // the message from the cause.
    if (!opened && unopened.refused) throw AiToolError::execution(std::move(unopened.text));
    if (!opened) throw AiToolError::execution(unopened_text(unopened.text));
    auto file = std::make_shared<const GuardedFile>(std::move(*opened));
    if (!S_ISREG(file->status().st_mode)) throw AiToolError::execution(fmt::format("not a file: {}", named));
    // A file of exactly max_bytes still passes.
    if (static_cast<std::uint64_t>(file->status().st_size) > max_bytes) {
        throw AiToolError::execution(fmt::format("file too large (max {} bytes): {}", max_bytes, named));
    }
    return file;
}

}  // namespace velmora
