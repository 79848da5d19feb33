#include "ai/tools/images/image/repeat_guard.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8_util.hpp"

namespace velmora {

namespace {

// The well-formed two- and three-byte forms decoded in line (the streams are
// mostly CJK text); anything else goes through the general decoder, so
// ill-formed input decodes exactly as there.
inline bool decode_short(const unsigned char* s, std::size_t left, char32_t& cp, std::size_t& len) {
    const unsigned char b0 = s[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || (s[1] & 0xC0) != 0x80) return false;
        cp = (char32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
        len = 2;
        return true;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return false;
        if ((b0 == 0xE0 && s[1] < 0xA0) || (b0 == 0xED && s[1] > 0x9F)) return false;
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        len = 3;
        return true;
    }
    return false;
}

}  // namespace

RepeatGuard::RepeatGuard() : buf_(new char32_t[2 * kWindow]) {}

std::optional<RepeatHit> RepeatGuard::feed(std::string_view delta) {
    const auto* s = reinterpret_cast<const unsigned char*>(delta.data());
    const std::size_t len = delta.size();
    std::size_t pos = 0;
    std::size_t added = 0;
    while (pos < len) {
        if (size_ == 2 * kWindow) {
            std::memmove(buf_.get(), buf_.get() + kWindow, kWindow * sizeof(char32_t));
            size_ = kWindow;
        }
        // Each character takes at least one byte, so this many bytes fit.
        const std::size_t stop = pos + std::min(len - pos, 2 * kWindow - size_);
        char32_t* const from = buf_.get() + size_;
        char32_t* out = from;
        while (pos < stop) {
            const unsigned char c = s[pos];
            if (c < 0x80) {
                *out++ = c;
                ++pos;
                continue;
            }
            char32_t cp;
            std::size_t n;
            if (!decode_short(s + pos, len - pos, cp, n)) {
                const auto step = utf8_util::decode_at(delta, pos);
                cp = step.cp;
                n = step.len;
            }
            *out++ = cp;
            pos += n;
        }
        added += static_cast<std::size_t>(out - from);
        size_ += static_cast<std::size_t>(out - from);
    }
    fed_ += added;
    since_scan_ += added;
    if (since_scan_ < kScanEvery) return std::nullopt;
    since_scan_ = 0;
    return scan();
}

std::optional<RepeatHit> RepeatGuard::scan() {
    const std::size_t n = std::min(size_, kWindow);
    if (n < kMinPeriod * kCopies) return std::nullopt;
    const char32_t* w = buf_.get() + (size_ - n);
    const std::size_t longest = std::min(n / kCopies, kMaxPeriod);
    const auto same = [&](std::size_t a, std::size_t b, std::size_t p) {
        return std::memcmp(w + a, w + b, p * sizeof(char32_t)) == 0;
    };
    for (std::size_t p = kMinPeriod; p <= longest; ++p) {
        const std::size_t last = n - p;
        bool match = true;
        for (std::size_t k = 2; k <= kCopies && match; ++k) {
            // The cheap test first: most periods fail at their first character.
            match = w[n - k * p] == w[last] && same(n - k * p, last, p);
        }
        if (!match) continue;
        bool blank = true;
        for (std::size_t i = last; i < n && blank; ++i) blank = utf8_util::is_white_space(w[i]);
        if (blank) continue;
        const std::size_t times = 1 + run_of(w, n, p) / p;
        std::string unit(p * 4, '\0');
        char* end = unit.data();
        for (std::size_t i = last; i < n; ++i) end = utf8_util::encode_to(end, w[i]);
        unit.resize(static_cast<std::size_t>(end - unit.data()));
        const std::size_t k = (times - 1) * p;
        return RepeatHit{std::move(unit), fed_ > k ? fed_ - k : 0, times};
    }
    return std::nullopt;
}

std::size_t RepeatGuard::run_of(const char32_t* w, std::size_t n, std::size_t p) {
    // Window position i holds character start + i of the stream.
    const std::size_t start = fed_ - n;
    std::size_t run;
    if (p == run_period_ && run_end_ >= start + p && run_end_ < fed_ &&
        std::memcmp(w + (run_end_ - p - start), w + (run_end_ - start), (fed_ - run_end_) * sizeof(char32_t)) == 0) {
        // The run of the last scan goes on through every character since.
        run = std::min(run_len_ + (fed_ - run_end_), n - p);
    } else {
        // Whole blocks equal to the last one, then the equal tail of the block before.
        std::size_t times = kCopies;
        while ((times + 1) * p <= n && std::memcmp(w + (n - (times + 1) * p), w + (n - p), p * sizeof(char32_t)) == 0) {
            ++times;
        }
        run = (times - 1) * p;
        while (run < n - p && w[n - p - run - 1] == w[n - run - 1]) ++run;
    }
    run_period_ = p;
    run_len_ = run;
    run_end_ = fed_;
    return run;
}

}  // namespace velmora
