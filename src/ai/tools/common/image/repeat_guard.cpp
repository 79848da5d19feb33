/*
 * Catches a stream that ends in one block of characters repeated back to back. feed decodes
 * incoming UTF-8 into code points in buf_, so periods and positions count characters, not bytes.
 * Once at least kScanEvery characters have arrived since the last scan, it runs scan on the newest
 * kWindow of them at most. fed_ holds the running total, so a hit can be placed in the whole
 * stream even after older text has left the buffer.
 */
#include "ai/tools/common/image/repeat_guard.hpp"

#include <algorithm>
#include <cstring>

#include "core/utf8_util.hpp"

namespace velmora {

RepeatGuard::RepeatGuard() { buf_.reserve(2 * kWindow); }

std::optional<RepeatHit> RepeatGuard::feed(std::string_view delta) {
    std::size_t pos = 0;
    std::size_t added = 0;
    while (pos < delta.size()) {
        const unsigned char c = static_cast<unsigned char>(delta[pos]);
        if (c < 0x80) {
            buf_.push_back(c);
            ++pos;
        } else {
            const auto step = utf8_util::decode_at(delta, pos);
            buf_.push_back(step.cp);
            pos += step.len;
        }
        ++added;
        // Shifting only when the buffer is full costs one move per kWindow characters and still
        // leaves the newest kWindow in place for scan.
        if (buf_.size() == 2 * kWindow) {
            std::memmove(buf_.data(), buf_.data() + kWindow, kWindow * sizeof(char32_t));
            buf_.resize(kWindow);
        }
    }
    fed_ += added;
    since_scan_ += added;
    if (since_scan_ < kScanEvery) return std::nullopt;
    since_scan_ = 0;
    return scan();
}

std::optional<RepeatHit> RepeatGuard::scan() const {
    const std::size_t n = std::min(buf_.size(), kWindow);
    if (n < kMinPeriod * kCopies) return std::nullopt;
    const char32_t* w = buf_.data() + (buf_.size() - n);
    const std::size_t longest = std::min(n / kCopies, kMaxPeriod);
    const auto same = [&](std::size_t a, std::size_t b, std::size_t p) {
        return std::memcmp(w + a, w + b, p * sizeof(char32_t)) == 0;
    };
    // Periods are tried in rising order, so the shortest matching block is the one reported, not a
    // multiple of it.
    for (std::size_t p = kMinPeriod; p <= longest; ++p) {
        const std::size_t last = n - p;
        bool match = true;
        for (std::size_t k = 2; k <= kCopies && match; ++k) {
            // The cheap test first: most periods fail at their first character.
            match = w[n - k * p] == w[last] && same(n - k * p, last, p);
        }
        if (!match) continue;
        std::size_t times = kCopies;
        while ((times + 1) * p <= n && same(n - (times + 1) * p, last, p)) ++times;
        std::string unit;
        bool blank = true;
        for (std::size_t i = last; i < n; ++i) {
            utf8_util::append(unit, w[i]);
            if (!utf8_util::is_white_space(w[i])) blank = false;
        }
        if (blank) continue;
        // The position is where the first counted copy ends: with fed_ 1000, a period of 50 and 4
        // copies, k is 150 and the position 850.
        const std::size_t k = (times - 1) * p;
        return RepeatHit{std::move(unit), fed_ > k ? fed_ - k : 0, times};
    }
    return std::nullopt;
}

}  // namespace velmora
