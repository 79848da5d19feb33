/*
 * Decodes PNG or JPEG bytes into packed RGB and, by pixel count and file size, hands the image
 * back unchanged, as a JPEG, shrunk or cut into tiles. Both decoders hold the size claimed by the
 * header against kDecodeMemory before they allocate pixels; input they cannot decode comes back as
 * it was, with zero dimensions. Shrinking and tiling work on a View, which borrows its rows from
 * an Rgb that must outlive it. libpng errors travel by longjmp, so the functions that set the jump
 * leave owning objects to their callers. encode_png stands apart and turns raw pixels into a PNG.
 */
#include "ai/tools/images/image/image_prepare.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>

// The packaged resizer's sanity checks on its filter sums fire at ordinary
// ratios with the triangle filter; the lines after them renormalise the sums
// anyway, so the implementation is compiled here with the checks off.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STBIR_ASSERT(x) ((void)0)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace velmora::image_prepare {

namespace {

// Pixels read in place: 8-bit RGB rows `stride` bytes apart.
struct View {
    // Borrowed, never freed through the View.
    const std::uint8_t* px = nullptr;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Larger than w * 3 for a crop of columns, where each step passes over the rest of the source
    // row.
    std::size_t stride = 0;
};

// 8-bit RGB, rows packed. The buffer is left unset on purpose: every byte is
// written by the decoder or the resizer, and zeroing tens of MiB first costs
// as much as a pass of the resizer.
struct Rgb {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::unique_ptr<std::uint8_t[]> px;

    // Returns false when the memory cannot be had, instead of throwing, so the decoders can treat
    // a huge image as undecodable. w is widened first so that the product is not formed in 32
    // bits.
    bool allocate(std::uint32_t width, std::uint32_t height) {
        w = width;
        h = height;
        px.reset(new (std::nothrow) std::uint8_t[std::size_t(w) * h * 3]);
        return px != nullptr;
    }
    View view() const { return View{px.get(), w, h, std::size_t(w) * 3}; }
};

// ---- PNG

struct PngInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // pos never passes size, so the subtraction cannot wrap. png_error does not return: it leaves
    // through png_fail, and the copy below stays within the input.
    if (n > in->size - in->pos) png_error(png, "truncated");
    std::memcpy(out, in->data + in->pos, n);
    in->pos += n;
}

void png_quiet(png_structp, png_const_charp) {}

// libpng requires that its error handler does not return. The jump lands at the setjmp of
// png_decode or png_encode, whichever is running, and makes it return false.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Reads the header; when the decoded image fits the working memory, the
// pixels as 8-bit RGB (palette and grey expanded, 16 bits cut, alpha
// dropped). Only plain values live in this frame across the jump.
bool png_decode(png_structp png, png_infop info, PngInput* in, Rgb* out, std::vector<png_bytep>* rows) {
    // Has to come before the first call that can fail, since png_fail jumps back to this point.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, in, &png_read_mem);
    // libpng's default limit on each side would turn away very long images; the memory check below
    // bounds the area instead.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (w == 0 || h == 0) return false;
    // The working memory as the header claims it, before any pixel is read.
    const std::uint64_t per_pixel = depth == 16 ? 8 : 4;
    // At 8 bits, 16384 x 8192 pixels take exactly 536870912 bytes and still pass; one more row
    // does not.
    if (std::uint64_t(w) * h * per_pixel > kDecodeMemory) return false;
    const int color = png_get_color_type(png, info);
    // These requests must all precede png_read_update_info, which works out the row layout from
    // them. Transparency from a tRNS chunk first becomes an alpha channel and then goes with the
    // rest of the alpha.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    png_set_strip_alpha(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // With any other row size png_read_image would not match the three bytes per pixel that the
    // row pointers below are spaced for.
    if (png_get_rowbytes(png, info) != std::size_t(w) * 3) return false;
    if (!out->allocate(w, h)) return false;
    rows->resize(h);
    for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->px.get() + std::size_t(y) * w * 3;
    png_read_image(png, rows->data());
    // Reads on to the end chunk, so a file cut off after its pixels is rejected too.
    png_read_end(png, nullptr);
    return true;
}

std::optional<Rgb> decode_png(const std::string& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    PngInput in{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0};
    // out and rows live here, outside the frame the jump leaves, so their memory is released
    // normally after a failed decode.
    Rgb out;
    std::vector<png_bytep> rows;
    bool ok = false;
    // Growing the row table can throw; catching it here lets the libpng structs be destroyed on
    // that path as well.
    try {
        ok = png_decode(png, info, &in, &out, &rows);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) return std::nullopt;
    return out;
}

void png_write_mem(png_structp png, png_bytep data, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// The string needs no flushing, but a null callback would make libpng fall back to its own flush,
// which expects a FILE*.
void png_flush_mem(png_structp) {}

// Only plain values live in this frame across the jump.
bool png_encode(png_structp png, png_infop info, std::string* out, const std::uint8_t* pixels, std::uint32_t w,
                std::uint32_t h, std::size_t stride, bool bgr) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, out, &png_write_mem, &png_flush_mem);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // PNG stores red first, so libpng swaps the channels while it writes the rows.
    if (bgr) png_set_bgr(png);
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(pixels + std::size_t(y) * stride));
    png_write_end(png, nullptr);
    return true;
}

// ---- JPEG

struct Tj {
    tjhandle h;
    explicit Tj(tjhandle handle) : h(handle) {}
    ~Tj() {
        if (h) tjDestroy(h);
    }
    // A copy would destroy the same handle twice.
    Tj(const Tj&) = delete;
    Tj& operator=(const Tj&) = delete;
};

std::optional<Rgb> decode_jpeg(const std::string& bytes) {
    Tj tj(tjInitDecompress());
    if (!tj.h) return std::nullopt;
    int w = 0, h = 0, sub = 0, space = 0;
    auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto n = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(tj.h, src, n, &w, &h, &sub, &space) != 0 || w <= 0 || h <= 0) return std::nullopt;
    // Three bytes per pixel here, so at most 178,956,970 pixels pass.
    if (std::uint64_t(w) * std::uint64_t(h) * 3 > kDecodeMemory) return std::nullopt;
    Rgb out;
    if (!out.allocate(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) return std::nullopt;
    // A truncated file or a colour space the library cannot turn into RGB
    // (CMYK among them) counts as undecodable.
    if (tjDecompress2(tj.h, src, n, out.px.get(), w, 0, h, TJPF_RGB, TJFLAG_STOPONWARNING) != 0) return std::nullopt;
    return out;
}

// The caller's type picks the decoder; the bytes are not examined for it. Any other type gives
// nothing, which prepare and prepare_inline turn into an unchanged pass-through.
std::optional<Rgb> decode(const std::string& bytes, const std::string& mime) {
    if (mime == "image/png") return decode_png(bytes);
    if (mime == "image/jpeg") return decode_jpeg(bytes);
    return std::nullopt;
}

// ---- the shared steps

std::optional<PreparedImage> encode_jpeg(const View& img, std::uint8_t q) {
    Tj tj(tjInitCompress());
    if (!tj.h) return std::nullopt;
    // A null buffer makes the library allocate one of its own, which must go back through tjFree
    // on both paths, after the bytes have been copied into the result.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj.h, img.px, static_cast<int>(img.w), static_cast<int>(img.stride), static_cast<int>(img.h),
                    TJPF_RGB, &buf, &size,
                    TJSAMP_420, q, 0) != 0) {
        if (buf) tjFree(buf);
        return std::nullopt;
    }
    PreparedImage out{std::string(reinterpret_cast<const char*>(buf), size), "image/jpeg", img.w, img.h};
    tjFree(buf);
    return out;
}

// The source stride lets a crop be scaled without copying it first; the 0 for the output stride
// means packed rows. The linear colour space setting averages the byte values as they are, with no
// gamma conversion.
std::optional<Rgb> resize(const View& img, std::uint32_t w, std::uint32_t h) {
    Rgb out;
    if (!out.allocate(w, h)) return std::nullopt;
    const int ok = stbir_resize_uint8_generic(img.px, static_cast<int>(img.w), static_cast<int>(img.h),
                                              static_cast<int>(img.stride), out.px.get(), static_cast<int>(w),
                                              static_cast<int>(h), 0, 3,
                                              STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                              STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) return std::nullopt;
    return out;
}

// The result is a JPEG even when the image already fits m and keeps its size. Nothing comes back
// if scaling or encoding fails, and the caller decides what to do then.
std::optional<PreparedImage> shrink_to_limit(const View& img, std::uint64_t m, std::uint8_t q) {
    if (m >= std::uint64_t(img.w) * img.h) return encode_jpeg(img, q);
    const auto [w, h] = shrink_size(img.w, img.h, m);
    auto smaller = resize(img, w, h);
    if (!smaller) return std::nullopt;
    return encode_jpeg(smaller->view(), q);
}

// The original bytes with their decoded dimensions, unlike the undecoded pass-through, which
// reports 0 x 0.
PreparedImage kept(std::string bytes, const std::string& mime, const Rgb& img) {
    return PreparedImage{std::move(bytes), mime, img.w, img.h};
}

// The JPEG wins only when it is strictly smaller; on a tie or a failed encode the original stays.
PreparedImage reencode_or_keep(const Rgb& img, std::string bytes, const std::string& mime, std::uint8_t q) {
    auto jpeg = encode_jpeg(img.view(), q);
    if (jpeg && jpeg->bytes.size() < bytes.size()) return std::move(*jpeg);
    return kept(std::move(bytes), mime, img);
}

// The rows or columns [first, end) of the long axis, the short side whole,
// read in place.
View crop(const Rgb& img, bool columns, std::uint32_t first, std::uint32_t end) {
    // Always the full source row, also for columns. In an image 1000 wide, columns [200, 500)
    // start 600 bytes in, are 300 pixels wide and keep a stride of 3000.
    const std::size_t stride = std::size_t(img.w) * 3;
    if (columns) return View{img.px.get() + std::size_t(first) * 3, end - first, img.h, stride};
    return View{img.px.get() + std::size_t(first) * stride, img.w, end - first, stride};
}

// Written as a negated test so that NaN also gives 0. Both bounds are needed because converting a
// double outside the target's range is undefined.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::string> encode_png(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::size_t stride,
                                      bool bgr) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_fail, &png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    // Filled by png_write_mem. It is held here so that a jump out of png_encode cannot skip its
    // destructor, and a partial result is discarded on failure.
    std::string out;
    bool ok = false;
    if (info) {
        try {
            ok = png_encode(png, info, &out, pixels, w, h, stride, bgr);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (!ok) return std::nullopt;
    return out;
}

std::uint8_t quality_of(const PrepareOptions& options) {
    if (!options.jpeg_quality) return 88;
    return std::clamp<std::uint8_t>(*options.jpeg_quality, 50, 100);
}

// The sides are scaled by sqrt(m / p) and floored to a box, then one ratio that fits the box is
// applied to both to keep the proportions. For 3000 x 2000 and m = 1,000,000 the box is 1224 x
// 816, the ratio 0.408 and the result 1224 x 816, or 998,784 pixels. Neither side falls below 1.
std::pair<std::uint32_t, std::uint32_t> shrink_size(std::uint32_t w, std::uint32_t h, std::uint64_t m) {
    const double p = double(std::uint64_t(w) * h);
    const double s = std::sqrt(double(m) / p);
    const std::uint32_t box_w = std::max<std::uint32_t>(clamp_u32(std::floor(w * s)), 1);
    const std::uint32_t box_h = std::max<std::uint32_t>(clamp_u32(std::floor(h * s)), 1);
    const double r = std::min(double(box_w) / w, double(box_h) / h);
    const auto side = [&](std::uint32_t v) { return std::max<std::uint32_t>(clamp_u32(std::round(v * r)), 1); };
    return {side(w), side(h)};
}

// A tile is as long as the budget allows at full short side, but at least half the short side. For
// 1000 x 5000 and m = 1,000,000 that is 1000, giving five bands: [0, 1000), [880, 2000), [1880,
// 3000), [2880, 4000) and [3880, 5000).
std::vector<Band> tile_bands(std::uint32_t w, std::uint32_t h, std::uint64_t m) {
    const std::uint32_t long_side = std::max(w, h);
    const std::uint32_t short_side = std::min(w, h);
    const std::uint64_t t = std::max<std::uint64_t>(
        std::max<std::uint64_t>(m / std::max<std::uint32_t>(short_side, 1), short_side / 2), 1);
    const std::uint64_t c = std::max<std::uint64_t>(1, (long_side + t - 1) / t);
    // Past the cap the tiles grow longer instead: 1000 x 24000 with the same m would need 24
    // tiles, and gets 12 with a step of 2000.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(c, kMaxTiles));
    const std::uint32_t step = clamp_u32(std::ceil(double(long_side) / n));
    std::vector<Band> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t start = std::uint64_t(i) * step;
        const std::uint64_t end = std::min<std::uint64_t>(long_side, std::uint64_t(i + 1) * step);
        // The overlap reaches back into the band before, so the first band has none.
        const std::uint64_t first = start - std::min<std::uint64_t>(start, kOverlap);
        // Reached for an image whose long side is 0, which yields no bands.
        if (first >= end) break;
        out.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)});
    }
    return out;
}

Prepared prepare(std::string bytes, const std::string& mime, const PrepareOptions& options) {
    Prepared out;
    const auto img = decode(bytes, mime);
    if (!img) {
        out.parts.push_back(PreparedImage{std::move(bytes), mime, 0, 0});
        return out;
    }
    const std::uint8_t q = quality_of(options);
    const std::uint64_t p = std::uint64_t(img->w) * img->h;
    const std::uint64_t m = options.max_pixels.value_or(0);
    if (m == 0 || p <= m) {
        // Up to 204800 bytes the input goes back byte for byte, without trying a JPEG.
        if (bytes.size() > kReencodeAbove) {
            out.parts.push_back(reencode_or_keep(*img, std::move(bytes), mime, q));
        } else {
            out.parts.push_back(kept(std::move(bytes), mime, *img));
        }
        return out;
    }
    // With m = 1,000,000, an image of 1,999,999 pixels is shrunk whole, while one of 2,000,000 is
    // tiled.
    if (double(p) < 2.0 * double(m)) {
        auto one = shrink_to_limit(img->view(), m, q);
        out.parts.push_back(one ? std::move(*one) : kept(std::move(bytes), mime, *img));
        out.resized = true;
        return out;
    }
    out.tiled = true;
    // The tiles need only the decoded pixels, so the encoded input is freed before the work
    // starts; bytes must not be used after this.
    bytes = std::string();
    // Must agree with tile_bands, which measures along the longer side. A square image is cut by
    // rows.
    const bool columns = img->h < img->w;
    for (const Band& band : tile_bands(img->w, img->h, m)) {
        // The overlap can push a tile over m, as with 1120 x 1000 above a budget of 1,000,000, so
        // each one is still fitted to the budget.
        if (auto part = shrink_to_limit(crop(*img, columns, band.first, band.end), m, q)) {
            out.parts.push_back(std::move(*part));
        }
    }
    return out;
}

// Follows the same steps as prepare, but an image over budget is shrunk whole at any ratio. The
// original bytes are held until the end, as the fallback when shrinking fails.
PreparedImage prepare_inline(std::string bytes, const std::string& mime, const PrepareOptions& options) {
    const auto img = decode(bytes, mime);
    if (!img) return PreparedImage{std::move(bytes), mime, 0, 0};
    const std::uint8_t q = quality_of(options);
    const std::uint64_t m = options.max_pixels.value_or(0);
    if (m != 0 && std::uint64_t(img->w) * img->h > m) {
        auto one = shrink_to_limit(img->view(), m, q);
        return one ? std::move(*one) : kept(std::move(bytes), mime, *img);
    }
    if (bytes.size() > kReencodeAbove) return reencode_or_keep(*img, std::move(bytes), mime, q);
    return kept(std::move(bytes), mime, *img);
}

}  // namespace velmora::image_prepare
