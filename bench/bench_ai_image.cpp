// The image work of the vision tools, each beside its anchor in the same run:
// the preparation of an over-budget photo beside the same decode, triangle
// resize and encode done directly with TurboJPEG and stb; the repeat guard
// beside decoding the same bytes alone; and 40 PDF pages rendered to PNG
// beside pdftoppm. The machine may be shared: run the repetitions interleaved
// (--benchmark_enable_random_interleaving) so that a change of load falls on
// both sides of a ratio.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
// Has to stand before the include: the header defines its own assert only where this macro is not
// set yet.
#define STBIR_ASSERT(x) ((void)0)
#include <stb/stb_image_resize.h>

#include "ai/tools/documents/pdf/pdf_text.hpp"
#include "ai/tools/images/image/image_prepare.hpp"
#include "ai/tools/images/image/repeat_guard.hpp"
#include "core/utf8_util.hpp"

namespace {

using namespace velmora;

// The photo is drawn and encoded on the first call only; later calls return a copy of the stored
// string. All three photo benchmarks therefore start from identical JPEG bytes.
std::string photo_jpeg() {
    static const std::string bytes = [] {
        const int w = 4000, h = 3000;
        std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
        // Each channel is a slope plus a small pattern, wrapped to 0..255. At x = 1, y = 2 the red
        // value is 3 + 10 + 0 + 2 = 15 and the green value, with c = 1, is 85.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * w + x) * 3 + c] = static_cast<unsigned char>((x * 3 + y * 5 + c * 70 + (x * y) % 17) & 0xFF);
        tjhandle tj = tjInitCompress();
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        // With a null buffer TurboJPEG allocates the output itself, so it must be released with
        // tjFree. The pitch of 0 means rows of w x 3 bytes without padding.
        tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
        // The bytes are copied into the string before tjFree releases the buffer they come from.
        std::string out(reinterpret_cast<char*>(buf), size);
        tjFree(buf);
        tjDestroy(tj);
        return out;
    }();
    return bytes;
}

// The 1,000,000 passed here is the same figure that the two direct versions below give to
// shrink_size and tile_bands. Change one and the others have to follow, or the ratio compares
// different work.
void BM_prepare_photo(benchmark::State& state) {
    const std::string jpeg = photo_jpeg();
    for (auto _ : state) {
        auto out = image_prepare::prepare(jpeg, "image/jpeg", PrepareOptions{1000000, std::nullopt});
        benchmark::DoNotOptimize(out.parts.front().bytes.data());
    }
}
BENCHMARK(BM_prepare_photo)->Unit(benchmark::kMillisecond);

// The anchor: decode, resize to the same size with the same filter, encode.
void BM_prepare_photo_direct(benchmark::State& state) {
    const std::string jpeg = photo_jpeg();
    // Taken from the library's own shrink_size, so the target size agrees with its rule, and
    // worked out before the loop so that it costs the anchor nothing.
    const auto [tw, th] = image_prepare::shrink_size(4000, 3000, 1000000);
    for (auto _ : state) {
        tjhandle d = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
        // The header is read first because the pixel buffer for the full decode is sized from its
        // width and height.
        tjDecompressHeader3(d, src, jpeg.size(), &w, &h, &sub, &space);
        std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
        tjDecompress2(d, src, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
        tjDestroy(d);
        std::vector<unsigned char> small(std::size_t(tw) * th * 3);
        // Strides of 0 mean tightly packed rows on both sides. The linear colour space makes the
        // filter average the stored values as they are, with no sRGB conversion.
        stbir_resize_uint8_generic(rgb.data(), w, h, 0, small.data(), int(tw), int(th), 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                   STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
        // Handles and buffers are made and released inside the loop, so each iteration carries the
        // full cost of handling one photo.
        tjhandle c = tjInitCompress();
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        tjCompress2(c, small.data(), int(tw), 0, int(th), TJPF_RGB, &buf, &size, TJSAMP_420, 88, 0);
        benchmark::DoNotOptimize(buf);
        tjFree(buf);
        tjDestroy(c);
    }
}
BENCHMARK(BM_prepare_photo_direct)->Unit(benchmark::kMillisecond);

// Where the gap to the anchor above comes from: the photo is at least twice
// the budget, so `prepare` cuts it into column bands and scales and encodes
// each; the same bands done directly, for the work alone.
void BM_prepare_photo_direct_bands(benchmark::State& state) {
    // The photo is decoded once per iteration, and each band is then scaled and encoded straight
    // from that one pixel buffer.
    const std::string jpeg = photo_jpeg();
    for (auto _ : state) {
        tjhandle d = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
        tjDecompressHeader3(d, src, jpeg.size(), &w, &h, &sub, &space);
        std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
        tjDecompress2(d, src, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
        tjDestroy(d);
        for (const auto& band : image_prepare::tile_bands(std::uint32_t(w), std::uint32_t(h), 1000000)) {
            // The end column is exclusive: a band from 1000 to 3000 is 2,000 columns wide. Each
            // band has the full height of the photo.
            const int bw = int(band.end - band.first);
            const auto [tw, th] = image_prepare::shrink_size(std::uint32_t(bw), std::uint32_t(h), 1000000);
            std::vector<unsigned char> small(std::size_t(tw) * th * 3);
            // The band is read in place. The pointer skips first x 3 bytes of the top row, and the
            // stride stays that of the whole photo, 4000 x 3 = 12,000 bytes, so each step down
            // lands on the same column. A stride of 0 would run the band's rows together.
            stbir_resize_uint8_generic(rgb.data() + std::size_t(band.first) * 3, bw, h, w * 3, small.data(), int(tw),
                                       int(th), 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                       STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
            tjhandle c = tjInitCompress();
            unsigned char* buf = nullptr;
            unsigned long size = 0;
            tjCompress2(c, small.data(), int(tw), 0, int(th), TJPF_RGB, &buf, &size, TJSAMP_420, 88, 0);
            benchmark::DoNotOptimize(buf);
            tjFree(buf);
            tjDestroy(c);
        }
    }
}
BENCHMARK(BM_prepare_photo_direct_bands)->Unit(benchmark::kMillisecond);

// Makes at least 10 MiB of text in small pieces, as a streamed answer would arrive. No piece ends
// inside a character, which lets the decoding anchor start afresh at each one.
std::vector<std::string> stream_deltas() {
    std::vector<std::string> out;
    const std::string text = "识别结果第一行 line 12, value=3.14;\n表格 | 列 | 值\n";
    std::size_t total = 0, at = 0;
    while (total < (10u << 20)) {
        std::string d;
        // Whole characters are added until the piece has at least 20 bytes. A three-byte character
        // that starts at byte 19 makes it 22 bytes long.
        while (d.size() < 20) {
            const auto step = utf8_util::decode_at(text, at);
            d.append(text, at, step.len);
            // The position carries over from piece to piece and wraps to 0 at the end of the text,
            // so pieces begin at varying places in it.
            at = (at + step.len) % text.size();
        }
        // The size has to be read before the move on the next line empties the string.
        total += d.size();
        out.push_back(std::move(d));
    }
    return out;
}

void BM_repeat_guard(benchmark::State& state) {
    const auto deltas = stream_deltas();
    std::size_t bytes = 0;
    for (const auto& d : deltas) bytes += d.size();
    for (auto _ : state) {
        // A new guard for each iteration, so nothing remembered from the last pass affects this
        // one. Within a pass one guard sees all pieces in order.
        RepeatGuard guard;
        std::size_t hits = 0;
        // A hit counts as 1 and does not stop the loop, so the whole stream is fed and the byte
        // count reported below holds.
        for (const auto& d : deltas) hits += guard.feed(d).has_value();
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_repeat_guard)->Unit(benchmark::kMillisecond);

// The anchor: the same bytes decoded character by character, nothing else.
void BM_repeat_guard_decode_only(benchmark::State& state) {
    const auto deltas = stream_deltas();
    std::size_t bytes = 0;
    for (const auto& d : deltas) bytes += d.size();
    for (auto _ : state) {
        char32_t sum = 0;
        for (const auto& d : deltas) {
            for (std::size_t pos = 0; pos < d.size();) {
                const auto step = utf8_util::decode_at(d, pos);
                // The sum may wrap and means nothing; it only gives the decoded characters a use,
                // so that the compiler keeps the decoding.
                sum += step.cp;
                pos += step.len;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_repeat_guard_decode_only)->Unit(benchmark::kMillisecond);

// Forty pages with drawn boxes and text, written once into a temporary file.
const std::string& forty_pages() {
    // Runs once per process, so both render benchmarks read the same file.
    static const std::string path = [] {
        std::string out = "%PDF-1.4\n";
        std::vector<std::size_t> offsets;
        // Notes the offset before writing the object, then uses the new count as its number, so
        // the first object is 1. The cross-reference table relies on offsets standing in number
        // order.
        auto object = [&](const std::string& body) {
            offsets.push_back(out.size());
            out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
        };
        std::string kids;
        // Objects 1 to 3 are the catalog, the page list and the font. Page i is object 4 + 2i and
        // its content 5 + 2i: page 0 has 4 and 5, page 39 has 82 and 83. The loop below must write
        // them in just that order.
        for (int i = 0; i < 40; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
        object("<< /Type /Catalog /Pages 2 0 R >>");
        object("<< /Type /Pages /Kids [" + kids + "] /Count 40 >>");
        object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        for (int i = 0; i < 40; ++i) {
            object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                   std::to_string(5 + 2 * i) + " 0 R >>");
            std::string content = "0.8 g 50 50 495 300 re f 0 g BT /F1 11 Tf 14 TL 50 800 Td";
            for (int l = 0; l < 40; ++l) content += " (Line " + std::to_string(l) + " of page " + std::to_string(i) + ") Tj T*";
            content += " ET";
            object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
        }
        // Taken before the table is appended, since startxref must give the byte where the table
        // begins.
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
        char line[32];
        for (auto o : offsets) {
            // An entry must be exactly 20 bytes: ten digits, a space, five digits, a space, "n", a
            // space and the newline. The trailing space is therefore needed.
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        const auto p = std::filesystem::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()) + ".pdf");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out. Binary mode keeps the byte offsets true.
        std::ofstream(p, std::ios::binary) << out;
        return p.string();
    }();
    return path;
}

// The file is read into memory before the loop, so the timing covers rendering from bytes.
void BM_render_forty_pages(benchmark::State& state) {
    std::ifstream in(forty_pages(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (auto _ : state) {
        auto out = pdf_text::render_pages_from(bytes, 40, PrepareOptions{});
        benchmark::DoNotOptimize(out.pages.size());
    }
}
BENCHMARK(BM_render_forty_pages)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_render_forty_pages_pdftoppm(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-ppm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A width of 1600 with -1 for the height keeps the page's shape: 595 x 842 points become about
    // 1600 x 2264 pixels.
    const std::string cmd =
        "pdftoppm -scale-to-x 1600 -scale-to-y -1 -png " + forty_pages() + " " + (dir / "page").string();
    // The time includes starting a shell and the program, and writing the PNG files. Later
    // iterations write to the same names.
    for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_render_forty_pages_pdftoppm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
