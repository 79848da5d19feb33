// The only code that talks to the PDF library: path checks, the text layer
// of a range of pages as page blocks, and windows cut out of such a text.
// All PDF work of the process runs one document at a time under one lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/images/image/image_prepare.hpp"

namespace velmora::pdf_text {

struct PdfExtract {
    std::string text;          // page blocks of the pages read
    std::uint64_t chars = 0;   // characters of those pages that are not white space
    std::uint64_t total_pages = 0;
};

struct PageWindow {
    std::string text;
    std::uint64_t pages = 0;  // pages in the window
    std::uint64_t found = 0;  // page markers in the whole text
};

// Exclusive use of the PDF library for the caller's whole work on a document.
std::unique_lock<std::mutex> lock();

// Throws AiToolError (execution): "path is empty", "path must be absolute: {}",
// "file not found: {}", "not a file: {}", "not a pdf file: {}".
std::filesystem::path resolve_pdf_path(std::string_view path);

// Pages first..first+count-1 (0-based) of the document; blocks while it waits
// for the lock. Throws AiToolError "load pdf: {}" or "page {}: cannot load page".
PdfExtract extract_text(const std::filesystem::path& pdf, std::uint64_t first, std::uint64_t count);
// The same over the document's bytes in memory.
PdfExtract extract_text_from(std::string_view bytes, std::uint64_t first, std::uint64_t count);

// Pages first..first+count-1 of a text of page blocks, found by their
// marker lines only; never opens a PDF.
PageWindow window_from_full(std::string_view full, std::uint64_t first, std::uint64_t count);

inline constexpr std::uint32_t kRenderWidth = 1600;
inline constexpr std::uint64_t kRenderPixels = 40000000;

// One rendered page: "--- page {k} ---" and the images prepared of its PNG.
struct PageImages {
    std::string label;
    std::vector<PreparedImage> parts;
};
struct Rendered {
    std::vector<PageImages> pages;
    std::uint64_t total_pages = 0;
};
// Pages 1..min(max_pages, total) rendered 1600 pixels wide (smaller where
// the bitmap would pass 40,000,000 pixels), each as PNG handed to the
// image preparation. Throws AiToolError "load pdf: {}", "page {}: {}",
// "render page {}: {}", "page {} bitmap: {}", "page {} png: {}".
Rendered render_pages_from(std::string_view bytes, std::uint64_t max_pages, const PrepareOptions& options);

// Extractions run by this process (a seam for the tests of reuse).
std::uint64_t extractions();

}  // namespace velmora::pdf_text
