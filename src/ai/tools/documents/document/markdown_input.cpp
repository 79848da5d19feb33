/*
 * Turns a tool call's arguments into Markdown text, a record for approval, an image folder and a
 * checked output path. A source that is not blank wins over inline text in load(), and base_dir()
 * applies the same blank test, so images resolve beside the file that was read. Failures become
 * Execution errors through one helper.
 */
#include "ai/tools/documents/document/markdown_input.hpp"

#include <fmt/format.h>

#include "ai/tools/files/tool_file_read.hpp"
#include "core/ai_tool_error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

}  // namespace

std::string MarkdownInput::load() const {
    const std::string_view src = source ? utf8_util::trim(*source) : std::string_view{};
    if (!src.empty()) {
        const fs::path p{std::string(src)};
        if (!p.is_absolute()) fail(fmt::format("source must be absolute: {}", src));
        std::error_code ec;
        // A missing file can arrive as an error code or as a not-found status, depending on the
        // standard library, so both are handled.
        const auto status = fs::status(p, ec);
        if (ec) fail(fmt::format("source {}: {}", src, ec.message()));
        if (!fs::exists(status)) fail(fmt::format("source {}: {}", src, std::make_error_code(std::errc::no_such_file_or_directory).message()));
        if (!fs::is_regular_file(status)) fail(fmt::format("source is not a file: {}", src));
        const std::string too_large = fmt::format("source too large (max {} bytes): {}", kMaxSourceBytes, src);
        // On failure file_size returns the largest value and sets ec, so `!ec` keeps that from
        // being reported as too large; the read below then decides.
        if (fs::file_size(p, ec) > kMaxSourceBytes && !ec) fail(too_large);
        // The cap holds while reading too: the file may grow after the size check.
        std::string error;
        auto text = local_file::read_capped(p, kMaxSourceBytes, error);
        if (!text) fail(fmt::format("read {}: {}", src, error));
        if (text->size() > kMaxSourceBytes) fail(too_large);
        if (!utf8_util::is_valid(*text)) fail(fmt::format("read {}: stream did not contain valid UTF-8", src));
        return std::move(*text);
    }
    // Trimming only tests for blankness; the text is returned with its whitespace intact.
    if (markdown && !utf8_util::trim(*markdown).empty()) return *markdown;
    fail("at least one of source or markdown is required");
}

MarkdownConfirm MarkdownInput::confirm(std::string_view path) const {
    MarkdownConfirm out;
    out.path = std::string(path);
    out.source = source;
    // Counts decoded characters rather than bytes, so a two-byte "é" adds one.
    if (markdown) {
        std::size_t pos = 0;
        while (pos < markdown->size()) {
            pos += utf8_util::decode_at(*markdown, pos).len;
            ++out.markdown_chars;
        }
    }
    return out;
}

std::optional<fs::path> MarkdownInput::base_dir() const {
    if (!source) return std::nullopt;
    const std::string_view src = utf8_util::trim(*source);
    if (src.empty()) return std::nullopt;
    // "/docs/a.md" gives "/docs".
    const fs::path parent = fs::path(std::string(src)).parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// Only the text of the path is checked, not the disk. The extension is what follows the last dot
// of the file name: "/out/Report.v2.DOCX" gives "docx" after lowering and passes for `ext` "docx",
// while a name without a dot fails.
fs::path resolve_output(std::string_view path, std::string_view ext) {
    if (utf8_util::trim(path).empty()) fail("path is empty");
    const fs::path p{std::string(path)};
    if (!p.is_absolute()) fail(fmt::format("path must be absolute: {}", path));
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    const std::string got = dot == std::string::npos ? std::string() : utf8_util::to_lower(name.substr(dot + 1));
    if (dot == std::string::npos || got != utf8_util::to_lower(ext)) fail(fmt::format("path must end with .{}: {}", ext, path));
    return p;
}

}  // namespace velmora
