/*
 * Converts between RGBA pixels and compressed pictures in memory, using TurboJPEG for JPEG in both
 * directions and libpng for writing PNG. The JPEG functions hold the library handle in a scope
 * guard, so it is released on every failure path. PNG encoding passes one writer object through
 * header, rows and end, in that order; libpng's callbacks append output to it and leave their
 * error text there. Library failures come back to the caller through fail, with the library's
 * message.
 */
#include "protocol/rdp/codec/image.hpp"

#include <csetjmp>
#include <memory>
#include <string>

#include <png.h>
#include <turbojpeg.h>

#include "protocol/rdp/codec/color.hpp"
#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {
namespace jpeg {
namespace {

// Sole owner of a TurboJPEG handle. Copying is deleted because two owners would destroy the same
// handle twice.
struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle handle) : h(handle) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

const char* colorspace_name(int cs) {
    switch (cs) {
    case TJCS_GRAY: return "Gray";
    case TJCS_CMYK: return "CMYK";
    case TJCS_YCCK: return "YCCK";
    default: return "unknown";
    }
}

}  // namespace

Bytes decode(ByteView data, std::uint16_t width, std::uint16_t height) {
    if (width == 0 || height == 0) fail(RdpError::Protocol, "JPEG bitmap size is zero: {}x{}", width, height);
    check_bitmap_size("JPEG", width, height);
    TjHandle tj(tjInitDecompress());
    if (!tj.h) fail(RdpError::Protocol, "JPEG decode failed: {}", tjGetErrorStr2(nullptr));
    int w = 0, h = 0, subsamp = 0, cs = 0;
    if (tjDecompressHeader3(tj.h, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &cs) != 0)
        fail(RdpError::Protocol, "JPEG decode failed: {}", tjGetErrorStr2(tj.h));
    if (w <= 0 || h <= 0) fail(RdpError::Protocol, "JPEG image info missing");
    if (w != width || h != height)
        fail(RdpError::Protocol, "JPEG size mismatch: {}x{} vs {}x{}", w, h, width, height);
    // Grey, CMYK and YCCK pictures stop here; only RGB and YCbCr go on to be decoded.
    if (cs != TJCS_RGB && cs != TJCS_YCbCr) fail(RdpError::Protocol, "JPEG is not 24bpp: {}", colorspace_name(cs));
    // Straight into RGBA, bottom row first: the library writes alpha as 0xFF
    // and flips the rows, so no second pass over the pixels.
    Bytes out(std::size_t(w) * h * 4);
    if (tjDecompress2(tj.h, data.data(), static_cast<unsigned long>(data.size()), out.data(), w, w * 4, h, TJPF_RGBA,
                      TJFLAG_BOTTOMUP) != 0)  // warnings too: a truncated picture is not drawn half grey
        fail(RdpError::Protocol, "JPEG decode failed: {}", tjGetErrorStr2(tj.h));
    return out;
}

Bytes encode(ByteView rgba, std::uint16_t width, std::uint16_t height, int quality) {
    if (width == 0 || height == 0) fail(RdpError::Protocol, "JPEG encode size is zero: {}x{}", width, height);
    const std::size_t need = std::size_t(width) * height * 4;
    if (rgba.size() != need)
        fail(RdpError::Protocol, "JPEG encoder pixel length mismatch: need {} have {}", need, rgba.size());
    TjHandle tj(tjInitCompress());
    if (!tj.h) fail(RdpError::Encoding, "JPEG encode failed: {}", tjGetErrorStr2(nullptr));
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Out-of-range quality is clamped, not refused: 0 becomes 1 and 250 becomes 100.
    const int q = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    // With buf null on entry TurboJPEG allocates the output itself, so the buffer has to go back
    // through tjFree on both the failing and the successful path.
    if (tjCompress2(tj.h, rgba.data(), width, int(width) * 4, height, TJPF_RGBA, &buf, &size, TJSAMP_420, q, 0) != 0) {
        std::string msg = tjGetErrorStr2(tj.h);
        tjFree(buf);
        fail(RdpError::Encoding, "JPEG encode failed: {}", msg);
    }
    Bytes out(buf, buf + size);
    tjFree(buf);
    return out;
}

}  // namespace jpeg

namespace png {
namespace {

// The callbacks hold this object's address, so it must stay where it is while libpng is in use.
// The destructor also copes with a writer whose info was never created.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Bytes out;
    std::string error;
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// libpng requires that an error handler doesn't return. The text is stored first, then the jump
// lands in the setjmp of the stage that is running, which returns false.
void on_error(png_structp png, png_const_charp msg) {
    auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
    w->error = msg ? msg : "unknown error";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t len) {
    auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
    w->out.insert(w->out.end(), data, data + len);
}

// Output goes straight into a vector, so there is nothing to flush.
void on_flush(png_structp) {}

// Each stage runs under its own jump target; C++ objects with destructors stay
// outside these functions.
bool write_header(PngWriter& w, std::uint16_t width, std::uint16_t height, Compression c) {
    // setjmp gives 0 when first called and 1 when on_error jumps back. Every stage sets it anew,
    // since a jump target is dead once the function that set it has returned.
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_set_write_fn(w.png, &w, on_write, on_flush);
    png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Fast trades size for speed with the lowest deflate level and no row filtering; Default
    // leaves libpng's own settings alone.
    if (c == Compression::Fast) {
        png_set_compression_level(w.png, 1);
        png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    }
    png_write_info(w.png, w.info);
    return true;
}

bool write_rows(PngWriter& w, png_bytepp rows) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    png_write_image(w.png, rows);
    return true;
}

bool write_end(PngWriter& w) {
    if (setjmp(png_jmpbuf(w.png))) return false;
    // The null info means no further metadata is written after the pixels, only the closing chunk.
    png_write_end(w.png, nullptr);
    return true;
}

}  // namespace

Bytes encode_with(ByteView rgba, std::uint16_t width, std::uint16_t height, Compression compression) {
    if (width == 0 || height == 0) fail(RdpError::Protocol, "PNG encode size is zero: {}x{}", width, height);
    const std::size_t need = std::size_t(width) * height * 4;
    if (rgba.size() != need)
        fail(RdpError::Protocol, "PNG encoder pixel length mismatch: need {} have {}", need, rgba.size());
    PngWriter w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, on_error, on_warning);
    if (!w.png) fail(RdpError::Encoding, "PNG header encode failed: {}", "cannot create writer");
    w.info = png_create_info_struct(w.png);
    if (!w.info) fail(RdpError::Encoding, "PNG header encode failed: {}", "cannot create info");
    // A guess that saves early regrowth, not a limit: 100x100 pixels are 40000 bytes and reserve
    // 10064.
    w.out.reserve(need / 4 + 64);
    if (!write_header(w, width, height, compression)) fail(RdpError::Encoding, "PNG header encode failed: {}", w.error);
    std::vector<png_bytep> rows(height);
    // The rows point into the caller's pixels, nothing is copied. libpng takes non-const row
    // pointers, hence the cast. At width 10, row 2 starts at byte 80.
    for (std::size_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(rgba.data() + y * width * 4);
    if (!write_rows(w, rows.data())) fail(RdpError::Encoding, "PNG encode failed: {}", w.error);
    if (!write_end(w)) fail(RdpError::Encoding, "PNG encode finish failed: {}", w.error);
    // A member isn't moved implicitly on return, so without std::move the whole picture would be
    // copied.
    return std::move(w.out);
}

}  // namespace png
}  // namespace velmora::rdp
