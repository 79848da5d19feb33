/*
 * Turns PDF documents into page-marked text or prepared page images through poppler, with every
 * use of the library behind one process-wide mutex. The text entry points take the lock, load a
 * document from a path or from memory and hand it to one shared loop, which puts each page's text
 * under a "--- page N ---" line. The window function later finds those marker lines again, so it
 * needs neither the library nor the lock. Rendering holds the lock while pages become PNGs in
 * memory and drops it before the slower image preparation. Page ranges count from 0, markers and
 * error texts from 1.
 */
#include "ai/tools/documents/pdf/pdf_text.hpp"

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>

#include <atomic>
#include <memory>
#include <vector>

#include "ai/shared/path_guard.hpp"
#include "ai/tools/images/image/transcript.hpp"
#include "core/ai_tool_error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::pdf_text {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Counts documents that loaded and were not password-protected, even when the requested range lies
// past the last page. Relaxed order is enough because no other data is published through it.
std::atomic<std::uint64_t> g_extractions{0};

// The library writes its complaints about damaged files to stderr otherwise.
void quiet(const std::string&, void*) {}

// A function-local static is built on first use, so the mutex does not depend on the
// initialisation order of other globals.
std::mutex& library_mutex() {
    static std::mutex m;
    return m;
}

// The text between the two fixed parts is not parsed as a number, so window positions come from
// the order of the markers, not from the numbers in them.
bool is_page_marker(std::string_view line) {
    return line.size() >= 9 && line.starts_with("--- page ") && line.ends_with(" ---");
}

// Steps by decoded code point rather than by byte, so a three-byte character adds one to the
// count.
std::uint64_t non_white(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto step = utf8_util::decode_at(text, pos);
        if (!utf8_util::is_white_space(step.cp)) ++n;
        pos += step.len;
    }
    return n;
}

std::string page_text(const poppler::page& page) {
    const auto bytes = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            text += '\n';
            // Consumes the line feed of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" and no
            // blank line appears.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else if (c == '\f') {
            // The library ends a page with a form feed; it is no part of the page's text.
            continue;
        } else {
            text += c;
        }
    }
    return text;
}

// The caller must hold the library lock. A null document is how a failed load arrives here, so it
// is tested before anything else.
PdfExtract extract(std::unique_ptr<poppler::document> doc, std::uint64_t first, std::uint64_t count) {
    if (!doc) fail("load pdf: damaged or unreadable file");
    if (doc->is_locked()) fail("load pdf: the document is protected by a password");
    g_extractions.fetch_add(1, std::memory_order_relaxed);
    PdfExtract out;
    const int pages = doc->pages();
    // A negative count must become 0 before the cast, or it would turn into a huge unsigned
    // number.
    out.total_pages = pages > 0 ? static_cast<std::uint64_t>(pages) : 0;
    if (first >= out.total_pages) return out;
    // Clamping the count against what is left avoids overflow in first + count for a very large
    // count. With 10 pages, first 8 and count 5, min(5, 2) gives end 10.
    const std::uint64_t end = first + std::min(count, out.total_pages - first);
    for (std::uint64_t i = first; i < end; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
        // One unloadable page ends the whole extraction; the text gathered so far is dropped with
        // the exception.
        if (!page) fail(fmt::format("page {}: cannot load page", i + 1));
        const std::string text = page_text(*page);
        out.chars += non_white(text);
        out.text += transcript::fenced_page(fmt::format("--- page {} ---", i + 1), text);
        out.text += '\n';
    }
    return out;
}

}  // namespace

std::unique_lock<std::mutex> lock() {
    // The initialiser runs once, on the first call. As the entry points lock before they load, the
    // handler is in place before poppler can report an error.
    static const bool silenced = [] {
        poppler::set_debug_error_function(quiet, nullptr);
        return true;
    }();
    (void)silenced;
    return std::unique_lock<std::mutex>(library_mutex());
}

fs::path resolve_pdf_path(std::string_view path) {
    if (utf8_util::trim(path).empty()) fail("path is empty");
    const fs::path p{std::string(path)};
    if (!p.is_absolute()) fail(fmt::format("path must be absolute: {}", path));
    // The guard comes before any file system query, so a refused path does not reveal whether the
    // file exists.
    PathGuard::ensure_readable(p);
    std::error_code ec;
    // status follows symbolic links, so a link to a regular file is accepted.
    const auto status = fs::status(p, ec);
    if (ec || !fs::exists(status)) fail(fmt::format("file not found: {}", path));
    if (!fs::is_regular_file(status)) fail(fmt::format("not a file: {}", path));
    // A file named just ".pdf" has no extension for std::filesystem and is refused, while
    // "Report.PDF" passes.
    const std::string ext = p.extension().string();
    if (ext.size() != 4 || utf8_util::to_lower(ext) != ".pdf") fail(fmt::format("not a pdf file: {}", path));
    return p;
}

PdfExtract extract_text(const fs::path& pdf, std::uint64_t first, std::uint64_t count) {
    // Declared before the document exists, so the lock is released only after the document has
    // been destroyed.
    auto held = lock();
    return extract(std::unique_ptr<poppler::document>(poppler::document::load_from_file(pdf.string())), first, count);
}

// Poppler does not copy raw data, so the bytes must stay valid while the document lives; it is
// gone by the time this returns.
PdfExtract extract_text_from(std::string_view bytes, std::uint64_t first, std::uint64_t count) {
    auto held = lock();
    return extract(std::unique_ptr<poppler::document>(
                       poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()))),
                   first, count);
}

// Works in two passes: the first records where each page block starts and ends, the second copies
// the chosen blocks line by line. Text before the first marker belongs to no page.
PageWindow window_from_full(std::string_view full, std::uint64_t first, std::uint64_t count) {
    PageWindow out;
    // Offsets of each page's start; a page runs to the next one's start.
    std::vector<std::pair<std::size_t, std::size_t>> pages;
    std::size_t pos = 0;
    while (pos < full.size()) {
        std::size_t nl = full.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? full.size() : nl;
        std::string_view line = full.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_page_marker(line)) {
            if (!pages.empty()) pages.back().second = pos;
            // The end is provisional: the next marker shortens it, and the last page keeps the end
            // of the text.
            pages.emplace_back(pos, full.size());
        }
        pos = nl == std::string_view::npos ? full.size() : nl + 1;
    }
    // Set before the range check, so a caller asking past the end still learns how many pages
    // there are.
    out.found = pages.size();
    if (first >= pages.size()) return out;
    const std::uint64_t end = first + std::min<std::uint64_t>(count, pages.size() - first);
    for (std::uint64_t i = first; i < end; ++i) {
        // Lines are rebuilt, so a carriage return at a line's end is dropped and the last line gets its line feed.
        std::string_view page = full.substr(pages[i].first, pages[i].second - pages[i].first);
        std::size_t p = 0;
        while (p < page.size()) {
            std::size_t nl = page.find('\n', p);
            const std::size_t e = nl == std::string_view::npos ? page.size() : nl;
            std::string_view line = page.substr(p, e - p);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            out.text += line;
            out.text += '\n';
            p = nl == std::string_view::npos ? page.size() : nl + 1;
        }
    }
    out.pages = end - first;
    return out;
}

Rendered render_pages_from(std::string_view bytes, std::uint64_t max_pages, const PrepareOptions& options) {
    auto held = lock();
    std::vector<std::string> pngs;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) fail("load pdf: damaged or unreadable file");
    if (doc->is_locked()) fail("load pdf: the document is protected by a password");
    Rendered out;
    const int pages = doc->pages();
    out.total_pages = pages > 0 ? static_cast<std::uint64_t>(pages) : 0;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_bgr24);
    const std::uint64_t n = std::min(max_pages, out.total_pages);
    for (std::uint64_t k = 1; k <= n; ++k) {
        std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(k - 1)));
        if (!page) fail(fmt::format("page {}: cannot load page", k));
        const auto rect = page->page_rect();
        const auto turn = page->orientation();
        // page_rect gives the size without the page's rotation, so width and height trade places
        // for a quarter turn.
        const bool sideways = turn == poppler::page::landscape || turn == poppler::page::seascape;
        const double width_pt = sideways ? rect.height() : rect.width();
        const double height_pt = sideways ? rect.width() : rect.height();
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // sizes.
        if (!(width_pt > 0) || !(height_pt > 0)) fail(fmt::format("render page {}: the page has no size", k));
        double w = kRenderWidth;
        // A 612 x 792 point page gives 792 * 1600 / 612, rounded to 2071 pixels high.
        double h = std::max(1.0, std::round(height_pt * w / width_pt));
        // A very tall page is drawn smaller rather than as a giant bitmap.
        if (w * h > double(kRenderPixels)) {
            // Both sides shrink by the square root of the excess, which keeps the proportions. A
            // 1600 x 100000 bitmap has 160,000,000 pixels, so the factor is 0.5 and the result 800
            // x 50000.
            const double shrink = std::sqrt(double(kRenderPixels) / (w * h));
            w = std::max(1.0, std::floor(w * shrink));
            h = std::max(1.0, std::floor(h * shrink));
        }
        // PDF sizes are in points, 72 to the inch. Using the width's resolution for both axes
        // keeps the page undistorted: 1600 pixels over 612 points is about 188 dpi.
        const double dpi = w * 72.0 / width_pt;
        poppler::image bitmap = renderer.render_page(page.get(), dpi, dpi, 0, 0, static_cast<int>(w), static_cast<int>(h));
        if (!bitmap.is_valid()) fail(fmt::format("render page {}: the renderer gave no bitmap", k));
        // The encoder below reads the raw buffer, so a bitmap in another layout must stop here
        // instead of being misread.
        if (bitmap.format() != poppler::image::format_bgr24 || bitmap.width() <= 0 || bitmap.height() <= 0) {
            fail(fmt::format("page {} bitmap: unexpected bitmap format", k));
        }
        auto png = image_prepare::encode_png(reinterpret_cast<const std::uint8_t*>(bitmap.const_data()),
                                             static_cast<std::uint32_t>(bitmap.width()),
                                             static_cast<std::uint32_t>(bitmap.height()),
                                             static_cast<std::size_t>(bitmap.bytes_per_row()), true);
        if (!png) fail(fmt::format("page {} png: the encoder failed", k));
        pngs.push_back(std::move(*png));
    }
    // The document has to be destroyed while the lock is still held, because freeing it is library
    // work too.
    doc.reset();
    // Scaling and encoding need no library: other documents may go on meanwhile.
    held.unlock();
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        Prepared prepared = image_prepare::prepare(std::move(pngs[i]), "image/png", options);
        // The index still equals the page number here, because a page that fails throws instead of
        // being skipped.
        out.pages.push_back(PageImages{fmt::format("--- page {} ---", i + 1), std::move(prepared.parts)});
    }
    return out;
}

std::uint64_t extractions() { return g_extractions.load(std::memory_order_relaxed); }

}  // namespace velmora::pdf_text
