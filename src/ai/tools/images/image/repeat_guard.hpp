// Watches the text a vision model streams for one part and reports when the
// tail of the output has become one short segment repeated over and over,
// so that the request can be cut off instead of running to the token limit.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct RepeatHit {
    std::string unit;             // the repeating segment
    std::size_t keep_chars = 0;   // the output with every copy but the first removed
    std::size_t times = 0;        // consecutive copies at the end, at least 6
};

class RepeatGuard {
public:
    static constexpr std::size_t kWindow = 2464;
    static constexpr std::size_t kScanEvery = 64;
    static constexpr std::size_t kMinPeriod = 8;
    static constexpr std::size_t kMaxPeriod = 400;
    static constexpr std::size_t kCopies = 6;

    RepeatGuard();
    // The next piece of the stream; ill-formed UTF-8 counts as U+FFFD.
    std::optional<RepeatHit> feed(std::string_view delta);
    // Characters fed since the guard was made.
    std::size_t fed() const { return fed_; }

private:
    std::optional<RepeatHit> scan();
    // The number of positions i before the last block, counted back from it,
    // whose character equals the one p later; the last block's copies in a
    // row are 1 + run / p. The run of the last hit is carried forward while
    // the stream keeps its period, so a stream that stays stuck costs only
    // its new characters per scan.
    std::size_t run_of(const char32_t* w, std::size_t n, std::size_t p);

    // The window is the last kWindow characters of the buffer, which holds
    // twice that; it is trimmed only when full, so trimming stays rare.
    std::unique_ptr<char32_t[]> buf_;
    std::size_t size_ = 0;
    std::size_t fed_ = 0;
    std::size_t since_scan_ = 0;
    // The run behind the last hit: its period, length and the stream
    // position it was counted up to.
    std::size_t run_period_ = 0;
    std::size_t run_len_ = 0;
    std::size_t run_end_ = 0;
};

}  // namespace velmora
