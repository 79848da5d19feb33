/*
 * Reads the JSON of one stream frame in a single forward pass, and recognises a frame that differs
 * from an earlier one in its text alone. A cursor moves over borrowed text; the value readers skip
 * white space, check the byte they expect and step past what they read. Opening a container pushes
 * a level on a fixed stack, which next_key() and more() consult for commas and pop at the closing
 * bracket, so calls must follow the nesting of the text. A fault sets a flag that stays set. The
 * shape functions use no reader: they compare the bytes around a known span and test what lies
 * between.
 */
#include "kiln/core/providers/internal/frame_reader.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/hash_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora::kiln_core::providers::internal {
namespace {

// Where a scan through a string stops: its quote, an escape, a control
// character; for keys also any byte past ASCII.
constexpr auto stops(bool high) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = high;
    return t;
}
constexpr std::array<bool, 256> kStringStop = stops(false);
// next_key() compares keys byte for byte, so a name must have a single spelling: an escape could
// write the same name differently. Stopping at bytes past ASCII also spares keys a UTF-8 check.
constexpr std::array<bool, 256> kKeyStop = stops(true);

// From `p`, past the bytes `stop` lets through; `high` gains any byte past ASCII.
std::size_t run_of_plain(std::string_view t, std::size_t p, const std::array<bool, 256>& stop, bool& high) {
    // The bytes are OR-ed together and the top bit is tested once after the loop, which saves a
    // branch per byte. `high` is added to and not overwritten, so a string read in several runs
    // keeps what an earlier run found.
    unsigned char seen = 0;
    while (p < t.size()) {
        const auto c = static_cast<unsigned char>(t[p]);
        if (stop[c]) break;
        seen |= c;
        ++p;
    }
    high = high || seen >= 0x80;
    return p;
}

// True when every byte of `t`, which lies in `within`, is printable ASCII
// other than a quote or a backslash, tested 16 at a time; the last block
// ends where `t` does and may start before it in `within` (a token is
// shorter than a block). False leaves the text to the byte-wise test.
[[gnu::always_inline]] inline bool plain_ascii(std::string_view within, std::string_view t) {
#if defined(__SSE2__)
    const char* end = t.data() + t.size();
    // The last block ends where `t` ends; with fewer than 16 bytes up to there, its load would
    // start before the buffer.
    if (static_cast<std::size_t>(end - within.data()) < 16) return false;
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Signed compare: bytes past 0x7F count as below the space too.
    const auto bad = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
    };
    const char* p = t.data();
    // Strictly more than 16, so a text of exactly 16 bytes is left to the last block.
    for (; end - p > 16; p += 16) {
        if (bad(p) != 0) return false;
    }
    // The lanes before p were tested already or lie outside `t`.
    return (bad(end - 16) >> (16 - static_cast<unsigned>(end - p))) == 0;
#else
    (void)within;
    (void)t;
    return false;
#endif
}

}  // namespace

void FrameReader::ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
}

// Decides by the first byte alone: an `n` gives Null whatever follows it, and the reader called
// next checks the rest of the word.
FrameReader::Kind FrameReader::peek() {
    ws();
    if (p_ >= t_.size()) return Kind::Bad;
    switch (t_[p_]) {
        case '"': return Kind::String;
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case 'n': return Kind::Null;
        case 't': return Kind::True;
        case 'f': return Kind::False;
        default: return (t_[p_] == '-' || (t_[p_] >= '0' && t_[p_] <= '9')) ? Kind::Number : Kind::Bad;
    }
}

bool FrameReader::open(char c, bool object) {
    if (failed_ || depth_ == kMaxDepth) return fail();
    ws();
    if (p_ >= t_.size() || t_[p_] != c) return fail();
    ++p_;
    // first_key marks where this container's keys begin in the shared array. Closing an object
    // sets key_count_ back to it, so kMaxKeys limits the keys of the objects open at one time, not
    // those of the whole frame.
    levels_[depth_++] = Level{key_count_, true, object};
    return true;
}

bool FrameReader::begin_object() { return open('{', true); }
bool FrameReader::begin_array() { return open('[', false); }

bool FrameReader::next_key(std::string_view& key) {
    if (failed_ || depth_ == 0 || !levels_[depth_ - 1].object) return fail();
    Level& level = levels_[depth_ - 1];
    ws();
    if (p_ >= t_.size()) return fail();
    if (t_[p_] == '}') {
        ++p_;
        key_count_ = level.first_key;
        --depth_;
        return false;
    }
    // Members after the first need a comma, and the quote test below then refuses a trailing one,
    // as in {"a":1,}.
    if (!level.first) {
        if (t_[p_] != ',') return fail();
        ++p_;
        ws();
    }
    level.first = false;
    if (p_ >= t_.size() || t_[p_] != '"') return fail();
    const std::size_t start = ++p_;
    bool high = false;
    p_ = run_of_plain(t_, p_, kKeyStop, high);
    if (p_ >= t_.size() || t_[p_] != '"') return fail();
    key = t_.substr(start, p_ - start);
    ++p_;
    // Looks through the keys of this object alone; the same name in an enclosing object is no
    // clash.
    for (std::size_t i = level.first_key; i < key_count_; ++i) {
        if (keys_[i].size == key.size() && std::memcmp(keys_[i].at, key.data(), key.size()) == 0) return fail();
    }
    if (key_count_ == kMaxKeys) return fail();
    keys_[key_count_++] = Key{key.data(), key.size()};
    ws();
    if (p_ >= t_.size() || t_[p_] != ':') return fail();
    ++p_;
    return true;
}

// A trailing comma passes here: for [1,] the call after the 1 returns true, and the value reader
// then fails on the bracket. Closing needs no reset of key_count_, since inner objects have given
// their keys back.
bool FrameReader::more() {
    if (failed_ || depth_ == 0 || levels_[depth_ - 1].object) return fail();
    Level& level = levels_[depth_ - 1];
    ws();
    if (p_ >= t_.size()) return fail();
    if (t_[p_] == ']') {
        ++p_;
        --depth_;
        return false;
    }
    if (!level.first) {
        if (t_[p_] != ',') return fail();
        ++p_;
    }
    level.first = false;
    return true;
}

// Copies in runs: the plain bytes up to an escape go over as one block, then the decoded escape.
// With a null `out` the same checks are made and nothing is stored, which is how scalar() skips a
// string. After a fault `out` may hold part of the text.
bool FrameReader::string_into(std::string* out) {
    if (failed_) return false;
    ws();
    if (p_ >= t_.size() || t_[p_] != '"') return fail();
    ++p_;
    const std::size_t start = p_;
    std::size_t run = p_;  // start of the bytes not yet copied
    bool high = false;
    if (out) out->clear();
    while (true) {
        p_ = run_of_plain(t_, p_, kStringStop, high);
        if (p_ >= t_.size()) return fail();
        const auto c = static_cast<unsigned char>(t_[p_]);
        if (c == '"') break;
        if (c < 0x20) return fail();
        if (out) out->append(t_.data() + run, p_ - run);
        if (p_ + 1 >= t_.size()) return fail();
        const char e = t_[p_ + 1];
        p_ += 2;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                auto hex4 = [&](std::uint32_t& v) {
                    if (p_ + 4 > t_.size()) return false;
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = hash_util::hex_digit_value(t_[p_ + i]);
                        if (h < 0) return false;
                        v = v * 16 + static_cast<std::uint32_t>(h);
                    }
                    p_ += 4;
                    return true;
                };
                std::uint32_t cp = 0;
                if (!hex4(cp)) return fail();
                // A low surrogate with no high one before it stands for no character.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (p_ + 2 > t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') return fail();
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) utf8_util::append(*out, cp);
                break;
            }
            default: return fail();
        }
        if (plain && out) *out += plain;
        run = p_;
    }
    // The raw text is checked in one go with its escapes, which are ASCII and so do not affect the
    // result.
    if (high && !utf8_util::is_valid(t_.substr(start, p_ - start))) return fail();
    if (out) out->append(t_.data() + run, p_ - run);
    ++p_;
    return true;
}

bool FrameReader::string(std::string& out) { return string_into(&out); }

bool FrameReader::plain_string(std::string_view& out) {
    if (failed_) return false;
    ws();
    if (p_ >= t_.size() || t_[p_] != '"') return fail();
    const std::size_t start = ++p_;
    bool high = false;
    // Whatever stops the run other than the closing quote is a fault: a backslash, a control byte
    // or the end of the text.
    p_ = run_of_plain(t_, p_, kStringStop, high);
    if (p_ >= t_.size() || t_[p_] != '"') return fail();
    out = t_.substr(start, p_ - start);
    if (high && !utf8_util::is_valid(out)) return fail();
    ++p_;
    return true;
}

bool FrameReader::null() {
    if (failed_) return false;
    ws();
    // substr() clips at the end of the text, so a cut-off word compares unequal. The byte after
    // the word is left to the next read.
    if (t_.substr(p_, 4) != "null") return fail();
    p_ += 4;
    return true;
}

bool FrameReader::u64(std::uint64_t& out) {
    if (failed_) return false;
    ws();
    const std::size_t start = p_;
    out = 0;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') {
        const auto d = static_cast<std::uint64_t>(t_[p_] - '0');
        // Tests for overflow before multiplying. With `out` at 1844674407370955161 a final 5 gives
        // exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and
        // fails.
        if (out > (UINT64_MAX - d) / 10) return fail();
        out = out * 10 + d;
        ++p_;
    }
    // Refuses a value with no digit, such as one starting with a minus sign, and a leading zero as
    // in 01; a lone 0 passes.
    if (p_ == start || (t_[start] == '0' && p_ - start > 1)) return fail();
    // A fraction or exponent makes it a float, which is not an unsigned integer.
    if (p_ < t_.size() && (t_[p_] == '.' || t_[p_] == 'e' || t_[p_] == 'E')) return fail();
    return true;
}

bool FrameReader::scalar() {
    switch (peek()) {
        case Kind::String: return string_into(nullptr);
        case Kind::Null: return null();
        case Kind::True:
            if (t_.substr(p_, 4) != "true") return fail();
            p_ += 4;
            return true;
        case Kind::False:
            if (t_.substr(p_, 5) != "false") return fail();
            p_ += 5;
            return true;
        // peek() answers Number for a minus sign too, so negative numbers reach u64() and are
        // faults there, as floats are.
        case Kind::Number: {
            std::uint64_t ignored = 0;
            return u64(ignored);
        }
        default: return fail();
    }
}

bool FrameReader::end() {
    // Values can read well one by one while a container is still open or bytes follow, so a frame
    // counts as read once this returns true.
    if (failed_ || depth_ != 0) return fail();
    ws();
    return p_ == t_.size() || fail();
}

namespace {

// Inlined into both readers below: the chat-completions frames read it on every delta.
[[gnu::always_inline]] inline bool shape_text_at(std::string_view data, std::string_view shape, const std::size_t (&span)[2],
                                                 std::string_view& text) {
    // For the shape {"c":"ab"} with span {6, 8}, head is 6 and tail is 2; the data {"c":"xyz"}
    // then gives the three bytes from offset 6. The length test below comes first because in a
    // shorter frame the two compared parts could overlap or run outside it.
    const std::size_t head = span[0];
    const std::size_t tail = shape.size() - span[1];
    if (data.size() < head + tail || std::memcmp(data.data(), shape.data(), head) != 0 ||
        std::memcmp(data.data() + data.size() - tail, shape.data() + span[1], tail) != 0) {
        return false;
    }
    const std::string_view t = data.substr(head, data.size() - tail - head);
    bool high = false;
    // A quote or backslash in the text would end the string early or change its reading, so equal
    // bytes around it would prove nothing. `high` is set by the byte-wise pass alone: text the
    // block test accepts is ASCII and needs no UTF-8 check.
    if (!plain_ascii(data, t) && run_of_plain(t, 0, kStringStop, high) != t.size()) return false;
    if (high && !utf8_util::is_valid(t)) return false;
    text = t;
    return true;
}

}  // namespace

bool same_shape_view(std::string_view data, std::string_view shape, const std::size_t (&span)[2], std::string_view& text) {
    return shape_text_at(data, shape, span, text);
}

bool same_shape_text(std::string_view data, std::string_view shape, const std::size_t (&span)[2], std::string& text) {
    std::string_view t;
    // `text` is written on a match alone, so after false it still holds its former value.
    if (!shape_text_at(data, shape, span, t)) return false;
    text.assign(t);
    return true;
}

}  // namespace velmora::kiln_core::providers::internal
