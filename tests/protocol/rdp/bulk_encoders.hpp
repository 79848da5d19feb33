// Small encoders written from the published RDP protocol documents, so that the
// decompressors can be checked by round trips: MPPC (RDP 4.0 / 5.0 bulk
// compression), NCRUSH (RDP 6.0), XCRUSH level-1 records and ZGFX (RDP 8.0)
// segments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "protocol/rdp/codec/ncrush_tables.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::test {

// Most-significant-bit-first writer.
class BitWriter {
public:
    void put(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bit((value >> i) & 1);
    }
    void bit(unsigned b) {
        if (used_ == 0) out_.push_back(0);
        if (b) out_.back() |= std::uint8_t(0x80 >> used_);
        used_ = (used_ + 1) & 7;
    }
    void align() {
        while (used_) bit(0);
    }
    void byte_aligned(std::uint8_t b) { out_.push_back(b); }
    std::size_t bits() const { return out_.size() * 8 - (used_ ? 8 - used_ : 0); }
    // Zero bits that pad the last byte.
    unsigned padding() const { return used_ ? 8 - used_ : 0; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
    unsigned used_ = 0;
};

// Screen-like bytes: runs of a few colours, repeated rows, some noise.
inline Bytes screen_like(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes row;
    while (row.size() < 256) {
        std::uint8_t c = std::uint8_t(rng() % 4 == 0 ? rng() : 0xFF);
        std::size_t run = 4 + rng() % 40;
        for (std::size_t i = 0; i < run; ++i) row.push_back(c);
    }
    Bytes out;
    while (out.size() < n) {
        if (rng() % 5 == 0) row[rng() % row.size()] = std::uint8_t(rng());
        out.insert(out.end(), row.begin(), row.end());
    }
    out.resize(n);
    return out;
}

// Text of a few words in random order: mostly literals and short matches.
inline Bytes text_like(std::size_t n, unsigned seed) {
    static const char* const words[] = {"the ",    "remote ", "session ", "window ", "of ",     "a ",
                                        "device ", "\n",     "status ",  "42 ",     "failed ", "ok "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n)
        for (const char* c = words[rng() % 12]; *c; ++c) out.push_back(std::uint8_t(*c));
    out.resize(n);
    return out;
}

inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = std::uint8_t(rng());
    return out;
}

// MPPC literal, copy-offset and length-of-match codes.
inline void mppc_literal(BitWriter& w, std::uint8_t b) {
    if (b < 0x80) w.put(b, 8);
    else w.put(0x100 | (b & 0x7F), 9);  // 10xxxxxxx
}

inline void mppc_match(BitWriter& w, std::uint32_t offset, std::uint32_t length, bool rdp5) {
    if (rdp5) {
        if (offset < 64) w.put(0x1F, 5), w.put(offset, 6);
        else if (offset < 320) w.put(0x1E, 5), w.put(offset - 64, 8);
        else if (offset < 2368) w.put(0xE, 4), w.put(offset - 320, 11);
        else w.put(0x6, 3), w.put(offset - 2368, 16);
    } else {
        if (offset < 64) w.put(0xF, 4), w.put(offset, 6);
        else if (offset < 320) w.put(0xE, 4), w.put(offset - 64, 8);
        else w.put(0x6, 3), w.put(offset - 320, 13);
    }
    if (length == 3) {
        w.bit(0);
        return;
    }
    unsigned k = 1;
    while ((std::uint32_t(1) << (k + 2)) <= length) ++k;  // 2^(k+1) <= length < 2^(k+2)
    for (unsigned i = 0; i < k; ++i) w.bit(1);
    w.bit(0);
    w.put(length - (std::uint32_t(1) << (k + 1)), k + 1);
}

// A greedy MPPC compressor keeping the same history as the decoder.
class MppcEncoder {
public:
    // Returns the packet and sets `flags` (type, PACKET_COMPRESSED, PACKET_AT_FRONT).
    Bytes compress(const Bytes& data, bool rdp5, std::uint8_t& flags) {
        std::size_t size = rdp5 ? 65536 : 8192;
        flags = std::uint8_t(0x20 | (rdp5 ? 1 : 0));
        if (off_ + data.size() > size || size != size_) {
            flags |= 0x40;
            off_ = 0;
            epoch_start_ = 0;
            head_.assign(1 << 16, -1);
        }
        size_ = size;
        std::size_t max_len = rdp5 ? 65535 : 8191;
        std::size_t max_dist = rdp5 ? 65535 : 8191;
        BitWriter w;
        std::size_t i = 0;
        while (i < data.size()) {
            std::size_t cur = off_ + i;
            std::size_t best = 0, best_dist = 0;
            if (i + 3 <= data.size()) {
                unsigned key = hash(&data[i]);
                long cand = head_[key];
                if (cand >= long(epoch_start_) && cur - std::size_t(cand) <= max_dist) {
                    std::size_t n = 0;
                    // Decoded byte by byte: overlap repeats, as the decoder does.
                    while (i + n < data.size() && n < max_len && hist_[std::size_t(cand) + n] == data[i + n]) {
                        hist_[cur + n] = data[i + n];
                        ++n;
                    }
                    if (n >= 3) best = n, best_dist = cur - std::size_t(cand);
                }
                head_[key] = long(cur);
            }
            if (best) {
                mppc_match(w, std::uint32_t(best_dist), std::uint32_t(best), rdp5);
                for (std::size_t k = 0; k < best; ++k) hist_[cur + k] = data[i + k];
                for (std::size_t k = 1; k < best && i + k + 3 <= data.size(); ++k) head_[hash(&data[i + k])] = long(cur + k);
                i += best;
            } else {
                mppc_literal(w, data[i]);
                hist_[cur] = data[i];
                ++i;
            }
        }
        off_ += data.size();
        return w.take();
    }

private:
    static unsigned hash(const std::uint8_t* p) { return (p[0] * 2654435761u ^ p[1] * 40503u ^ p[2]) & 0xFFFF; }
    Bytes hist_ = Bytes(65536 + 70000, 0);
    std::vector<long> head_ = std::vector<long>(1 << 16, -1);
    std::size_t off_ = 0, size_ = 65536, epoch_start_ = 0;
};

// Least-significant-bit-first writer: a value's lowest bit goes out first.
class LsbBitWriter {
public:
    void put(std::uint32_t value, unsigned n) {
        acc_ |= std::uint64_t(value & ((std::uint64_t(1) << n) - 1)) << used_;
        used_ += n;
        for (; used_ >= 8; used_ -= 8, acc_ >>= 8) out_.push_back(std::uint8_t(acc_));
    }
    Bytes take() {
        if (used_) out_.push_back(std::uint8_t(acc_));
        acc_ = 0;
        used_ = 0;
        return std::move(out_);
    }

private:
    Bytes out_;
    std::uint64_t acc_ = 0;
    unsigned used_ = 0;
};

// The last entry of an ascending base table (its first `count` entries) that is
// not above v.
template <std::size_t N>
unsigned index_of_equal_or_smaller(const std::uint16_t (&base)[N], std::uint32_t v, std::size_t count = N) {
    unsigned i = 0;
    while (i + 1 < count && base[i + 1] <= v) ++i;
    return i;
}

// NCRUSH codes, as the RDP 6.0 encoding steps write them.
inline void ncrush_symbol(LsbBitWriter& w, unsigned lec) {
    w.put(ncrush::tables::lec_codes[lec], ncrush::tables::lec_lengths[lec]);
}
inline void ncrush_literal(LsbBitWriter& w, std::uint8_t b) { ncrush_symbol(w, b); }
inline void ncrush_end(LsbBitWriter& w) { ncrush_symbol(w, 256); }
// A copy offset (the distance plus one) by its base-table symbol and extra bits.
inline void ncrush_copy_offset(LsbBitWriter& w, std::uint32_t distance) {
    namespace t = ncrush::tables;
    unsigned k = index_of_equal_or_smaller(t::copy_offset_base, distance + 1);
    ncrush_symbol(w, 257 + k);
    w.put(distance + 1 - t::copy_offset_base[k], t::copy_offset_bits[k]);
}
// Lengths up to 769 by the ascending part of the base table, longer ones
// (to 16,385) by symbol 28: base 2 and 14 extra bits.
inline void ncrush_length(LsbBitWriter& w, std::uint32_t length) {
    namespace t = ncrush::tables;
    unsigned k = length > 769 ? 28 : index_of_equal_or_smaller(t::lom_base, length, 28);
    w.put(t::lom_codes[k], t::lom_lengths[k]);
    w.put(length - t::lom_base[k], t::lom_bits[k]);
}

// A greedy NCRUSH compressor over the same 64 KiB history and offset cache as
// the decoder. A packet that does not fit behind the history moves its last
// 32 KiB to the front (PACKET_AT_FRONT) or starts over (PACKET_FLUSHED); one
// that would not shrink goes out as it is, with PACKET_FLUSHED.
class NcrushEncoder {
public:
    static constexpr std::size_t kMaxLength = 16385;
    // What the packets so far used, so that a test can tell what it covered.
    struct Used {
        std::size_t max_distance = 0, max_length = 0, cache_hits = 0;
    } used;

    // Returns the packet and sets `flags`; `data` is at most 65,535 bytes.
    Bytes compress(const Bytes& data, std::uint8_t& flags) {
        flags = 0x22;
        if (first_) {
            flags |= 0x80;
            first_ = false;
        }
        if (ptr_ + data.size() > 65535) {
            if (ptr_ > 32768 && data.size() <= 32767) {
                flags |= 0x40;
                std::memmove(hist_.data(), hist_.data() + ptr_ - 32768, 32768);
                std::memset(hist_.data() + 32768, 0, 32768);
                ptr_ = 32768;
                head_.assign(head_.size(), -1);
                for (std::size_t p = 0; p + 2 < ptr_; ++p) head_[hash(&hist_[p])] = long(p);
            } else {
                flags |= 0x80;
                reset();
            }
        }
        if (!data.empty()) std::memcpy(hist_.data() + ptr_, data.data(), data.size());
        const std::size_t end = ptr_ + data.size();
        LsbBitWriter w;
        Used now = used;
        std::size_t cur = ptr_;
        while (cur < end) {
            const std::size_t room = std::min(end - cur, kMaxLength);
            std::size_t best = 0, best_dist = 0;
            int best_slot = -1;
            for (int i = 0; i < 4; ++i) {
                std::size_t d = cache_[i];
                if (d == 0 || d > cur) continue;
                std::size_t n = common(cur - d, cur, room);
                if (n >= 2 && n > best) best = n, best_dist = d, best_slot = i;
            }
            if (cur + 3 <= end) {
                unsigned key = hash(&hist_[cur]);
                long cand = head_[key];
                head_[key] = long(cur);
                if (cand >= 0) {
                    std::size_t n = common(std::size_t(cand), cur, room);
                    if (n >= 3 && n > best + 1) best = n, best_dist = cur - std::size_t(cand), best_slot = -1;
                }
            }
            if (best == 0) {
                ncrush_literal(w, hist_[cur]);
                ++cur;
                continue;
            }
            if (best_slot >= 0) {
                ncrush_symbol(w, 289 + unsigned(best_slot));
                cache_[best_slot] = cache_[0];
                cache_[0] = std::uint32_t(best_dist);
            } else {
                ncrush_copy_offset(w, std::uint32_t(best_dist));
                cache_[3] = cache_[2], cache_[2] = cache_[1], cache_[1] = cache_[0];
                cache_[0] = std::uint32_t(best_dist);
            }
            ncrush_length(w, std::uint32_t(best));
            now.max_distance = std::max(now.max_distance, best_dist);
            now.max_length = std::max(now.max_length, best);
            now.cache_hits += best_slot >= 0;
            for (std::size_t k = 1; k < best && cur + k + 3 <= end; ++k) head_[hash(&hist_[cur + k])] = long(cur + k);
            cur += best;
        }
        ncrush_end(w);
        Bytes out = w.take();
        if (out.size() < 4) out.resize(4, 0);
        if (out.size() >= data.size()) {
            flags = 0x82;
            reset();
            return data;
        }
        ptr_ = end;
        used = now;
        return out;
    }

private:
    static unsigned hash(const std::uint8_t* p) { return (p[0] * 2654435761u ^ p[1] * 40503u ^ p[2]) & 0xFFFF; }
    // Bytes from `at` equal to those from `cur`, at most `room`; an overlap
    // repeats, as the decoder's byte-by-byte copy does.
    std::size_t common(std::size_t at, std::size_t cur, std::size_t room) const {
        std::size_t n = 0;
        while (n < room && hist_[at + n] == hist_[cur + n]) ++n;
        return n;
    }
    void reset() {
        std::fill(hist_.begin(), hist_.end(), 0);
        ptr_ = 0;
        std::fill(std::begin(cache_), std::end(cache_), 0);
        head_.assign(head_.size(), -1);
    }
    Bytes hist_ = Bytes(65536, 0);
    std::size_t ptr_ = 0;
    std::uint32_t cache_[4] = {0, 0, 0, 0};
    std::vector<long> head_ = std::vector<long>(1 << 16, -1);
    bool first_ = true;
};

// XCRUSH: level-1 match records against the 2,000,000-byte history, the
// level-1 data then MPPC-compressed (64K) as level 2. Packets below 64 KiB.
class XcrushEncoder {
public:
    Bytes compress(const Bytes& data, std::uint8_t& flags) {
        std::uint8_t l1 = 0x01;
        if (off_ + data.size() > 1999999) {
            l1 |= 0x04;
            off_ = 0;
            table_.assign(table_.size(), -1);
        }
        Bytes records, literals;
        std::size_t count = 0, i = 0;
        auto record = [&](std::size_t len, std::size_t out, std::size_t hist) {
            for (std::uint32_t v : {std::uint32_t(len & 0xFFFF) | std::uint32_t(out << 16)})
                for (int b = 0; b < 4; ++b) records.push_back(std::uint8_t(v >> (8 * b)));
            for (int b = 0; b < 4; ++b) records.push_back(std::uint8_t(hist >> (8 * b)));
            ++count;
        };
        while (i < data.size()) {
            std::size_t cur = off_ + i;
            if (i + kChunk <= data.size()) {
                std::size_t key = hash(&data[i]);
                long cand = table_[key];
                table_[key] = long(cur);
                if (cand >= 0 && std::memcmp(&hist_[std::size_t(cand)], &data[i], kChunk) == 0) {
                    std::size_t n = kChunk;
                    while (i + n < data.size() && std::size_t(cand) + n < cur && hist_[std::size_t(cand) + n] == data[i + n]) ++n;
                    if (std::size_t(cand) + n <= cur) {
                        record(n, i, std::size_t(cand));
                        std::memcpy(&hist_[cur], &data[i], n);
                        i += n;
                        continue;
                    }
                }
            }
            literals.push_back(data[i]);
            hist_[cur] = data[i];
            ++i;
        }
        off_ += data.size();
        Bytes level1 = {std::uint8_t(count), std::uint8_t(count >> 8)};
        level1.insert(level1.end(), records.begin(), records.end());
        level1.insert(level1.end(), literals.begin(), literals.end());
        std::uint8_t l2 = 0;
        Bytes inner = level2_.compress(level1, true, l2);
        Bytes out = {l1, l2};
        out.insert(out.end(), inner.begin(), inner.end());
        flags = 0x23;
        return out;
    }

private:
    static constexpr std::size_t kChunk = 16;
    std::size_t hash(const std::uint8_t* p) const {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        return std::size_t(((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full)) >> 44);
    }
    Bytes hist_ = Bytes(2000000, 0);
    std::vector<long> table_ = std::vector<long>(1 << 20, -1);
    std::size_t off_ = 0;
    MppcEncoder level2_;
};

// ZGFX token coding of the published token table.
struct ZgfxToken {
    unsigned prefix_len, prefix, value_bits;
    bool match;
    std::uint32_t base;
};
inline const std::vector<ZgfxToken>& zgfx_tokens() {
    static const std::vector<ZgfxToken> t = {
        {1, 0b0, 8, false, 0},           {5, 0b10001, 5, true, 0},        {5, 0b10010, 7, true, 32},
        {5, 0b10011, 9, true, 160},      {5, 0b10100, 10, true, 672},     {5, 0b10101, 12, true, 1696},
        {6, 0b101100, 14, true, 5792},   {6, 0b101101, 15, true, 22176},  {7, 0b1011100, 18, true, 54944},
        {7, 0b1011101, 20, true, 317088}, {8, 0b10111100, 20, true, 1365664}, {8, 0b10111101, 21, true, 2414240},
        {9, 0b101111100, 22, true, 4511392}, {9, 0b101111101, 23, true, 8705696},
        {9, 0b101111110, 24, true, 17094304},
    };
    return t;
}

inline void zgfx_literal(BitWriter& w, std::uint8_t b) {
    // A few fixed-byte tokens, else the plain literal.
    if (b == 0x00) return w.put(0b11000, 5);
    if (b == 0xFF) return w.put(0b110110, 6);
    if (b == 0x66) return w.put(0b11111111, 8);
    w.bit(0);
    w.put(b, 8);
}

inline void zgfx_match(BitWriter& w, std::uint32_t distance, std::uint32_t length) {
    for (const auto& t : zgfx_tokens()) {
        if (!t.match || distance < t.base || distance - t.base >= (std::uint32_t(1) << t.value_bits)) continue;
        w.put(t.prefix, t.prefix_len);
        w.put(distance - t.base, t.value_bits);
        break;
    }
    if (length == 3) return w.bit(0);
    unsigned n = 0;
    while ((std::uint32_t(1) << (n + 3)) <= length) ++n;  // 2^(n+2) <= length < 2^(n+3)
    w.bit(1);
    for (unsigned i = 0; i < n; ++i) w.bit(1);
    w.bit(0);
    w.put(length - (std::uint32_t(1) << (n + 2)), n + 2);
}

// Distance 0: a byte-aligned unencoded run.
inline void zgfx_raw(BitWriter& w, const Bytes& bytes) {
    w.put(0b10001, 5);
    w.put(0, 5);
    w.put(std::uint32_t(bytes.size()), 15);
    w.align();
    for (auto b : bytes) w.byte_aligned(b);
}

// A compressed segment: header, bit stream, padding count.
inline Bytes zgfx_segment(BitWriter& w) {
    unsigned pad = w.padding();
    Bytes out = {0x24};
    Bytes bits = w.take();
    out.insert(out.end(), bits.begin(), bits.end());
    out.push_back(std::uint8_t(pad));
    return out;
}

// A greedy ZGFX compressor over its own copy of the ring.
class ZgfxEncoder {
public:
    Bytes compress_segment(const Bytes& data) {
        BitWriter w;
        std::size_t i = 0;
        while (i < data.size()) {
            std::size_t best = 0, dist = 0;
            if (i + 3 <= data.size()) {
                unsigned key = (data[i] * 2654435761u ^ data[i + 1] * 40503u ^ data[i + 2]) & 0xFFFF;
                long cand = head_[key];
                std::size_t cur = total_ + i;
                if (cand >= 0 && cur - std::size_t(cand) < 2000000) {
                    std::size_t n = 0;
                    while (i + n < data.size() && n < 60000 && at(std::size_t(cand) + n, data, i) == data[i + n]) ++n;
                    if (n >= 3) best = n, dist = cur - std::size_t(cand);
                }
                head_[key] = long(cur);
            }
            if (best) {
                zgfx_match(w, std::uint32_t(dist), std::uint32_t(best));
                i += best;
            } else {
                zgfx_literal(w, data[i]);
                ++i;
            }
        }
        all_.insert(all_.end(), data.begin(), data.end());
        total_ += data.size();
        return zgfx_segment(w);
    }

private:
    // Byte at stream position p, from earlier data or this segment's.
    std::uint8_t at(std::size_t p, const Bytes& data, std::size_t) const {
        return p < total_ ? all_[p] : data[p - total_];
    }
    Bytes all_;
    std::size_t total_ = 0;
    std::vector<long> head_ = std::vector<long>(1 << 16, -1);
};

}  // namespace velmora::rdp::test
