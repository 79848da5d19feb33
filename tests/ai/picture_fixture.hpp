// Pictures made by the tests themselves: PNGs written here with zlib (every
// colour type and depth, a CRC that can be broken, a header that can claim
// any size) and JPEGs from the cjpeg program; JPEG output is read back with
// djpeg, so the code under test is never its own judge.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace velmora::test {

// Recipe for make_png; the defaults give a 1 × 1 RGB picture of 8 bits. `trns` has an effect only
// with colour type 3.
struct PngSpec {
    std::uint32_t w = 1;
    std::uint32_t h = 1;
    int color = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int depth = 8;
    bool trns = false;  // a palette entry 0 marked transparent
    std::optional<std::pair<std::uint32_t, std::uint32_t>> claimed;  // header size other than the pixels'
    bool break_crc = false;                                          // the IDAT CRC off by one
    // Sample value of channel c at (x, y), 0..65535 (cut to the depth).
    std::function<std::uint32_t(std::uint32_t, std::uint32_t, int)> sample = [](std::uint32_t x, std::uint32_t y, int c) {
        // Gives neighbouring pixels and channels different values. At x = 20, y = 10, c = 2 it is
        // 140 + 130 + 202 = 472, which a depth of 8 cuts to 216.
        return (x * 7 + y * 13 + std::uint32_t(c) * 101) & 0xFFFF;
    };
};

// Appends v with its highest byte first, the byte order PNG uses for its integers.
inline void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The length counts the data alone, while the CRC covers type and data. `type` must have at least
// four characters.
inline void png_chunk(std::string& out, const char* type, const std::string& data, bool break_crc = false) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    // Only the stored check value is changed; length and data stay right, so a reader can still
    // find the next chunk.
    put32(out, break_crc ? crc + 1 : crc);
}

// The chunks are written in the order PNG demands: header, palette, transparency, pixel data, end.
inline std::string make_png(const PngSpec& s) {
    const int channels = s.color == 0 || s.color == 3 ? 1 : s.color == 4 ? 2 : s.color == 2 ? 3 : 4;
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    // A claimed size changes the header alone. The pixel loops below use w and h, so the data then
    // does not match the header.
    put32(ihdr, s.claimed ? s.claimed->first : s.w);
    put32(ihdr, s.claimed ? s.claimed->second : s.h);
    ihdr.push_back(static_cast<char>(s.depth));
    ihdr.push_back(static_cast<char>(s.color));
    // Compression method, filter method and interlacing, all zero: deflate, standard filters, no
    // interlace.
    ihdr.append(3, '\0');
    png_chunk(out, "IHDR", ihdr);
    if (s.color == 3) {
        std::string plte;
        for (int i = 0; i < 256; ++i) plte += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i / 2)};
        png_chunk(out, "PLTE", plte);
    }
    // A single byte covers entry 0, which becomes fully transparent; palette entries without a
    // byte are opaque.
    if (s.trns && s.color == 3) png_chunk(out, "tRNS", std::string(1, '\0'));
    std::string raw;
    const std::size_t row_bits = std::size_t(s.w) * channels * s.depth;
    for (std::uint32_t y = 0; y < s.h; ++y) {
        // Each row starts with its filter type; 0 means the bytes are stored unfiltered.
        raw.push_back('\0');
        // Rounded up to whole bytes, as a PNG row starts on a byte boundary: 3 grey pixels of 1
        // bit take 1 byte.
        std::string row((row_bits + 7) / 8, '\0');
        std::size_t bit = 0;
        for (std::uint32_t x = 0; x < s.w; ++x) {
            for (int c = 0; c < channels; ++c) {
                std::uint32_t v = s.sample(x, y, c);
                if (s.depth == 16) {
                    row[bit / 8] = static_cast<char>((v >> 8) & 0xFF);
                    row[bit / 8 + 1] = static_cast<char>(v & 0xFF);
                } else {
                    // Samples below 16 bits are packed from the highest bit down. At depth 2, a
                    // grey value of 2 at x = 1 sets bit 2 of the row, 0x20 in its first byte.
                    v &= (1u << s.depth) - 1;
                    for (int b = s.depth - 1; b >= 0; --b, ++bit) {
                        if ((v >> b) & 1) row[bit / 8] = static_cast<char>(row[bit / 8] | (0x80 >> (bit % 8)));
                    }
                    // The loop above has already moved `bit` on, so the step of 16 below must be
                    // skipped.
                    continue;
                }
                bit += 16;
            }
        }
        raw += row;
    }
    // `size` goes in as the room available and comes out as the compressed length, to which z is
    // then cut.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    z.resize(size);
    png_chunk(out, "IDAT", z, s.break_crc);
    png_chunk(out, "IEND", "");
    return out;
}

// The process id keeps test programs running side by side from using each other's files.
inline std::filesystem::path picture_tmp(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("velmora-pic-" + std::to_string(::getpid()) + "-" + name);
}

// A file that cannot be opened gives an empty string, which make_jpeg relies on to notice a
// failure.
inline std::string file_bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// A JPEG of w × h from cjpeg at `quality`: smooth gradients, or noise for a photo-like file.
inline std::string make_jpeg(std::uint32_t w, std::uint32_t h, int quality, bool noise = false) {
    static int seq = 0;
    const auto ppm = picture_tmp("in" + std::to_string(++seq) + ".ppm");
    const auto jpg = picture_tmp("out" + std::to_string(seq) + ".jpg");
    {
        // The inner scope closes the stream, so the whole picture is on disk before cjpeg reads
        // it.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << w << " " << h << "\n255\n";
        // A fixed start value makes the noise the same for a given size.
        std::uint32_t state = 12345;
        std::string row(std::size_t(w) * 3, '\0');
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    state = state * 1103515245u + 12345u;
                    const std::uint32_t v = noise ? (state >> 16) : (x + y * 2 + std::uint32_t(c) * 40);
                    row[std::size_t(x) * 3 + c] = static_cast<char>(v & 0xFF);
                }
            }
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
    }
    const int rc = run_shell("cjpeg -quality " + std::to_string(quality) + " -outfile " + jpg.string() + " " + ppm.string());
    std::string bytes = rc == 0 ? file_bytes_of(jpg) : std::string();
    // Both files are removed before the throw, so a failure leaves nothing behind.
    std::filesystem::remove(ppm);
    std::filesystem::remove(jpg);
    if (bytes.empty()) throw std::runtime_error("cjpeg failed");
    return bytes;
}

// What djpeg reads from a JPEG: its size and RGB pixels (empty when it refuses it).
struct Decoded {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::string rgb;
};
// A refusal by djpeg is an ordinary result, with size 0 × 0 and no pixels.
inline Decoded djpeg(const std::string& jpeg) {
    static int seq = 0;
    const auto in = picture_tmp("dj" + std::to_string(++seq) + ".jpg");
    const auto out = picture_tmp("dj" + std::to_string(seq) + ".ppm");
    std::ofstream(in, std::ios::binary) << jpeg;
    Decoded d;
    if (run_shell("djpeg -pnm -outfile " + out.string() + " " + in.string() + " 2>/dev/null") == 0) {
        const std::string ppm = file_bytes_of(out);
        std::istringstream head(ppm);
        std::string magic;
        int max = 0;
        head >> magic >> d.w >> d.h >> max;
        // Exactly one whitespace byte separates the header from the pixels, which may look like
        // whitespace themselves. After "P6\n2 1\n255" the position is 10, so the pixels begin at
        // 11.
        const auto at = static_cast<std::size_t>(head.tellg()) + 1;
        if (magic == "P6") d.rgb = ppm.substr(at);
        // Grey output is tripled, so rgb holds three bytes per pixel here too.
        if (magic == "P5") {
            for (char c : ppm.substr(at)) d.rgb += std::string(3, c);
        }
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return d;
}

}  // namespace velmora::test
