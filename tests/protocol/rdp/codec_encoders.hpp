// Encoders of the tests, written from the public bitmap codec documents, to
// build fixtures for the decoders.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::test {

// Interleaved RLE: a greedy encoder that uses every order kind. Every third
// order of a kind (which ones: `phase`) is written in its three-byte-length
// (mega) form.
class RleEncoder {
public:
    // White is every colour bit set at the given depth, 0x7FFF at 15 bpp, and is also the
    // foreground that encode starts with. Depths 15 and 16 both write two bytes a pixel.
    RleEncoder(std::size_t width, int bpp, unsigned phase = 0) : width_(width), bpp_(bpp), phase_(phase) {
        white_ = bpp == 8 ? 0xFF : bpp == 15 ? 0x7FFF : bpp == 16 ? 0xFFFF : 0xFFFFFF;
        bytes_ = bpp == 8 ? 1 : bpp == 24 ? 3 : 2;
    }

    std::vector<int> kinds_used;  // order codes written, for the test to check coverage

    // Tries the order kinds in a fixed sequence at each position, raw pixels last, and takes the
    // first that fits. px must be empty or hold at least one full row, because the limit on the
    // first row comes from width_ and not from px.size().
    Bytes encode(const std::vector<std::uint32_t>& px) {
        Bytes out;
        std::uint32_t fg = white_;
        // Two background runs are never written back to back, because a decoder can insert a
        // foreground pixel at the start of the second. Such pixels go to another order kind.
        bool prev_bg = false;
        const std::size_t n = px.size();
        std::size_t i = 0;
        while (i < n) {
            const bool first = i < width_;
            // An order stops at the end of the first row, where the row above counts as black.
            // Later orders may cross row ends: with width 10, i 7 gives a limit of 3, but i 12
            // gives n - 12.
            const std::size_t limit = first ? width_ - i : n - i;
            auto above = [&](std::size_t k) -> std::uint32_t { return first ? 0 : px[k - width_]; };
            auto fgval = [&](std::size_t k, std::uint32_t f) { return first ? f : above(k) ^ f; };
            auto count = [&](auto pred) {
                std::size_t len = 0;
                while (len < limit && pred(i + len)) ++len;
                return len;
            };
            std::size_t len = count([&](std::size_t k) { return px[k] == above(k); });
            if (len >= 1 && !prev_bg) {
                regular(out, 0, len);
                i += len;
                prev_bg = true;
                continue;
            }
            prev_bg = false;
            bool special = false;
            // Bit b of the mask, lowest first, says whether pixel b is foreground: with 0x03
            // pixels 0 and 1 are, and the other six match the row above. The loop stops after a
            // match because i has already moved.
            for (std::uint8_t mask : {std::uint8_t(0x03), std::uint8_t(0x05)}) {
                if (special || limit < 8) break;
                bool ok = true;
                for (std::size_t b = 0; b < 8 && ok; ++b)
                    ok = px[i + b] == (((mask >> b) & 1) ? fgval(i + b, fg) : above(i + b));
                if (ok) {
                    out.push_back(mask == 0x03 ? 0xF9 : 0xFA);
                    kinds_used.push_back(out.back());
                    i += 8;
                    special = true;
                }
            }
            if (special) continue;
            len = count([&](std::size_t k) { return px[k] == fgval(k, fg); });
            if (len >= 2) {
                regular(out, 1, len);
                i += len;
                continue;
            }
            len = count([&](std::size_t k) { return px[k] == px[i]; });
            if (len >= 3) {
                if (first) {  // set-foreground run: the new foreground is the colour itself
                    fg = px[i];
                    lite(out, 0xC, len);
                    pixel(out, fg);
                } else {
                    // Below the first row a foreground pixel is XORed with the one above, so a
                    // flat colour needs this order, which leaves fg unchanged.
                    regular(out, 3, len);
                    pixel(out, px[i]);
                }
                i += len;
                continue;
            }
            if (limit >= 4 && px[i] != px[i + 1]) {
                std::size_t pairs = 0;
                while (2 * pairs + 1 < limit && px[i + 2 * pairs] == px[i] && px[i + 2 * pairs + 1] == px[i + 1]) ++pairs;
                if (pairs >= 2) {
                    // The length counts pairs, not pixels: a b a b a b is written as 3 and moves i
                    // by 6.
                    lite(out, 0xE, pairs);
                    pixel(out, px[i]);
                    pixel(out, px[i + 1]);
                    i += 2 * pairs;
                    continue;
                }
            }
            // Foreground/background image, with the current foreground or a new one.
            for (int pass = 0; pass < 2; ++pass) {
                // The second pass picks the foreground that turns the pixel above into px[i]:
                // above 0x0F and px[i] 0x3C give 0x33.
                std::uint32_t f = pass == 0 ? fg : (first ? px[i] : px[i] ^ above(i));
                len = count([&](std::size_t k) { return px[k] == above(k) || px[k] == fgval(k, f); });
                if (len >= 8) {
                    if (pass == 0) {
                        fgbg(out, 2, len, f, i, px, first);
                    } else {
                        fg = f;
                        fgbg(out, 0xD, len, f, i, px, first);
                    }
                    i += len;
                    break;
                }
                len = 0;
            }
            if (len >= 8) continue;
            if (px[i] == white_ || px[i] == 0) {
                out.push_back(px[i] == 0 ? 0xFE : 0xFD);
                kinds_used.push_back(out.back());
                ++i;
                continue;
            }
            // Collects raw pixels until two neighbours are equal, where a run may fit, or 40 are
            // taken: a b c c stops at 3.
            len = 1;
            while (len < limit && len < 40 && px[i + len] != px[i + len - 1]) ++len;
            regular(out, 4, len);
            for (std::size_t k = 0; k < len; ++k) pixel(out, px[i + k]);
            i += len;
        }
        return out;
    }

private:
    // Counts one order of this code, so it must be called once per order. With phase 0 the third
    // and sixth are mega, with phase 1 the second and fifth.
    bool mega(int code) { return (++orders_[code & 0xFF] + phase_) % 3 == 0; }
    void note(int code) { kinds_used.push_back(code); }
    void mega_header(Bytes& out, int code, std::size_t run) {
        // The length is 16 bits, low byte first, so run must not exceed 65535.
        out.push_back(std::uint8_t(code));
        out.push_back(std::uint8_t(run));
        out.push_back(std::uint8_t(run >> 8));
        note(code);
    }
    // Codes 0, 1, 3, 4.
    void regular(Bytes& out, int code, std::size_t run) {
        // Run 20 of code 3 gives 0x74. Run 100 gives 0x60 0x44, where zero length bits announce a
        // second byte holding run - 32. From 288 on only the mega form fits.
        const bool m = mega(code);
        if (!m && run < 32) {
            out.push_back(std::uint8_t((code << 5) | run));
        } else if (!m && run < 288) {
            out.push_back(std::uint8_t(code << 5));
            out.push_back(std::uint8_t(run - 32));
        } else {
            return mega_header(out, 0xF0 + code, run);
        }
        note(code);
    }
    // Codes 0xC and 0xE.
    void lite(Bytes& out, int code, std::size_t run) {
        const bool m = mega(code);
        if (!m && run < 16) {
            out.push_back(std::uint8_t((code << 4) | run));
        } else if (!m && run < 272) {
            out.push_back(std::uint8_t(code << 4));
            out.push_back(std::uint8_t(run - 16));
        } else {
            return mega_header(out, code == 0xC ? 0xF6 : 0xF8, run);
        }
        note(code);
    }
    void fgbg(Bytes& out, int code, std::size_t run, std::uint32_t f, std::size_t i,
              const std::vector<std::uint32_t>& px, bool first) {
        const int shift = code == 2 ? 5 : 4;
        const std::size_t short_max = code == 2 ? 31 : 15;
        const bool m = mega(code);
        // The one-byte form counts groups of eight, so code 2 with 24 pixels is 0x43. Other
        // lengths up to 256 store run - 1: 13 pixels give 0x40 0x0C and two mask bytes.
        if (!m && run % 8 == 0 && run / 8 <= short_max) {
            out.push_back(std::uint8_t((code << shift) | (run / 8)));
            note(code);
        } else if (!m && run <= 256) {
            out.push_back(std::uint8_t(code << shift));
            out.push_back(std::uint8_t(run - 1));
            note(code);
        } else {
            mega_header(out, code == 2 ? 0xF2 : 0xF7, run);
        }
        if (code == 0xD) pixel(out, f);
        for (std::size_t b = 0; b < run; b += 8) {
            std::uint8_t mask = 0;
            for (std::size_t k = b; k < run && k < b + 8; ++k) {
                const std::uint32_t above = first ? 0 : px[i + k - width_];
                // The caller has checked that each pixel equals either the one above or the
                // foreground, so differing from the one above is enough to mean foreground.
                if (px[i + k] != above) mask |= std::uint8_t(1 << (k - b));
            }
            out.push_back(mask);
        }
    }
    void pixel(Bytes& out, std::uint32_t v) {
        for (int b = 0; b < bytes_; ++b) out.push_back(std::uint8_t(v >> (8 * b)));
    }

    std::size_t width_;
    int bpp_;
    int bytes_;
    std::uint32_t white_;
    unsigned phase_;
    std::uint32_t orders_[256] = {};
};

// Planar RLE of one plane: raw values on the first scanline, zig-zag deltas
// after it, runs repeating the last raw symbol.
inline Bytes planar_rle_plane(const std::uint8_t* plane, std::size_t w, std::size_t h) {
    Bytes out;
    for (std::size_t y = 0; y < h; ++y) {
        std::vector<std::uint8_t> sym(w);  // what the raw bytes carry
        std::vector<int> val(w);           // what a run repeats
        for (std::size_t x = 0; x < w; ++x) {
            if (y == 0) {
                sym[x] = plane[x];
                val[x] = plane[x];
            } else {
                // The difference wraps to a signed byte: 250 below 5 is 245, taken as -11, and
                // zig-zag coding then writes 21.
                const int d = std::int8_t(std::uint8_t(plane[y * w + x] - plane[(y - 1) * w + x]));
                sym[x] = std::uint8_t(d >= 0 ? 2 * d : -2 * d - 1);
                val[x] = d;
            }
        }
        std::size_t x = 0;
        // Starts at 0 on each row, so a row equal to the one above needs no raw symbol.
        int last = 0;
        while (x < w) {
            std::size_t run = 0;
            while (x + run < w && val[x + run] == last && run < 47) ++run;
            if (run >= 3) {
                // Run 20 gives 0x41 and run 40 gives 0x82. Low nibbles 1 and 2 mark these long
                // forms, which is why runs shorter than 3 are not written.
                out.push_back(run <= 15 ? std::uint8_t(run) : run < 32 ? std::uint8_t(((run - 16) << 4) | 1)
                                                                      : std::uint8_t(((run - 32) << 4) | 2));
                x += run;
                continue;
            }
            std::size_t raw = 0;
            while (x + raw < w && raw < 15) {
                ++raw;
                // Ends the raw part once the next three values repeat the last raw one, three
                // being the shortest run that can be written.
                if (x + raw + 2 < w && val[x + raw] == val[x + raw - 1] && val[x + raw + 1] == val[x + raw - 1] &&
                    val[x + raw + 2] == val[x + raw - 1])
                    break;
            }
            last = val[x + raw - 1];
            std::size_t r = 0;
            while (x + raw + r < w && val[x + raw + r] == last && r < 15) ++r;
            if (r < 3) r = 0;
            out.push_back(std::uint8_t((raw << 4) | r));
            for (std::size_t k = 0; k < raw; ++k) out.push_back(sym[x + k]);
            x += raw + r;
        }
    }
    return out;
}

}  // namespace velmora::rdp::test

namespace velmora::rdp::test {

// NSCodec RLE of one plane of n bytes: runs of two or more, literals, and the
// last four bytes raw.
inline Bytes nsc_rle(const Bytes& plane) {
    Bytes out;
    const std::size_t n = plane.size();
    std::size_t pos = 0;
    // plane must hold at least four bytes, as the tail is copied from end() - 4. Runs are cut off
    // at n - 4 and never reach into it.
    while (n - pos > 4) {
        const std::size_t left = n - pos;
        const std::uint8_t v = plane[pos];
        std::size_t run = 1;
        while (pos + run < n - 4 && plane[pos + run] == v) ++run;
        if (run >= 2 && left != 5) {
            out.insert(out.end(), {v, v});
            // Run 10 is written as v v 8. From 257 on, 0xFF is followed by the full run length in
            // four bytes, without subtracting 2.
            if (run - 2 < 0xFF) {
                out.push_back(std::uint8_t(run - 2));
            } else {
                out.push_back(0xFF);
                for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(run >> (8 * b)));
            }
            pos += run;
        } else {
            out.push_back(v);
            ++pos;
        }
    }
    out.insert(out.end(), plane.end() - 4, plane.end());
    return out;
}

inline Bytes nsc_stream(const std::array<Bytes, 4>& planes, std::uint8_t level, bool subsampled) {
    // The header is 20 bytes: four plane sizes, low byte first, then level, subsampling flag and
    // two zeros. No flag marks a plane as RLE; only its size can tell.
    Bytes out;
    for (const auto& p : planes)
        for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(p.size() >> (8 * b)));
    out.insert(out.end(), {level, std::uint8_t(subsampled ? 1 : 0), 0, 0});
    for (const auto& p : planes) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace velmora::rdp::test

#include <algorithm>
#include <span>

#include "bulk_encoders.hpp"

namespace velmora::rdp::test {

// RLGR1/RLGR3 encoder of the RemoteFX documents' pseudo-code.
inline Bytes rlgr_encode(bool rlgr3, std::span<const std::int16_t> in) {
    BitWriter w;
    // kp and krp hold k and kr in eighths, so small steps add up before a parameter changes. The
    // cap of 80 keeps both at 10 or less.
    int k = 1, kp = 8, kr = 1, krp = 8;
    auto code_gr = [&](std::uint32_t val) {
        // With kr 1, val 5 gives two ones, a zero and the low bit 1. kr moves only after the bits
        // are written, since a decoder needs the old value to read them.
        const std::uint32_t vk = val >> kr;
        for (std::uint32_t i = 0; i < vk; ++i) w.bit(1);
        w.bit(0);
        if (kr) w.put(val & ((1u << kr) - 1), unsigned(kr));
        if (vk == 0) krp = std::max(krp - 2, 0);
        else if (vk > 1) krp = std::min(krp + int(vk), 80);
        kr = krp >> 3;
    };
    auto two_ms = [](int v) { return std::uint32_t(v < 0 ? -2 * v - 1 : 2 * v); };
    std::size_t i = 0;
    while (i < in.size()) {
        if (k) {
            std::uint32_t zeros = 0;
            while (i < in.size() && in[i] == 0) ++zeros, ++i;
            // Five zeros with k 1 and kp 8: two 0 bits take two zeros each and raise kp to 16, so
            // k is 2, and the last zero is sent as 1 then 01.
            std::uint32_t runmax = 1u << k;
            while (zeros >= runmax) {
                w.bit(0);
                zeros -= runmax;
                kp = std::min(kp + 4, 80);
                k = kp >> 3;
                runmax = 1u << k;
            }
            w.bit(1);
            if (k) w.put(zeros, unsigned(k));
            if (i < in.size()) {
                const int v = in[i++];
                w.bit(v < 0);
                code_gr(std::uint32_t(std::abs(v) - 1));
                kp = std::max(kp - 6, 0);
                k = kp >> 3;
            }
        } else if (!rlgr3) {
            const std::uint32_t t = two_ms(in[i++]);
            code_gr(t);
            kp = t == 0 ? std::min(kp + 3, 80) : std::max(kp - 3, 0);
            k = kp >> 3;
        } else {
            const std::uint32_t t1 = two_ms(in[i++]);
            const std::uint32_t t2 = i < in.size() ? two_ms(in[i++]) : 0;
            const std::uint32_t sum = t1 + t2;
            code_gr(sum);
            // t1 cannot exceed sum, so bit_width(sum) bits hold it and t2 is sum - t1. For 1, -1:
            // t1 is 2, t2 is 1, sum is 3, and t1 takes two bits.
            if (sum) w.put(t1, unsigned(std::bit_width(sum)));
            if (t1 && t2) kp = std::max(kp - 6, 0);
            else if (!t1 && !t2) kp = std::min(kp + 6, 80);
            k = kp >> 3;
        }
    }
    return w.take();
}

}  // namespace velmora::rdp::test
