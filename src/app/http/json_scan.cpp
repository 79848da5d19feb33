/*
 * Splits a JSON array into the raw text of its elements while checking the whole text. A single
 * cursor moves forward through the input; a loop tracks what may come next and a stack holds the
 * open brackets, while helpers consume strings, numbers and literals. The first error ends the
 * scan with no result. The elements are views into the caller's text, so that text must outlive
 * them.
 */
#include "app/http/json_scan.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "core/utf8_util.hpp"

namespace velmora::http {

namespace {

// JSON text checked in one pass, as strictly as a full parse checks it
// (escapes, surrogate pairs, numbers, UTF-8), without building anything.
class JsonScan {
public:
    explicit JsonScan(std::string_view text) : t_(text) {}

    // The top-level elements of a JSON array, as raw text; nullopt when the
    // text is not one JSON array.
    std::optional<std::vector<std::string_view>> array_elements() {
        // Checked for the whole text first, which lets string() pass bytes from 0x80 up without
        // looking at them.
        if (!utf8_util::is_valid(t_)) return std::nullopt;
        space();
        if (i_ == t_.size() || t_[i_] != '[') return std::nullopt;
        ++i_;
        std::vector<std::string_view> out;
        // The compounds open inside the top array (nested without recursion).
        std::vector<char> open;
        // A close is accepted in place of a value or key only right after an opening bracket.
        // After a comma the plain `value` or `key` is wanted, so "[1,]" is refused while "[]"
        // passes.
        enum class Want { value_or_close, value, key_or_close, key, after } want = Want::value_or_close;
        std::size_t start = 0;
        // A value ended: the top array's elements are kept.
        auto ended = [&] {
            // Expects the cursor just past the value and a nested value's bracket already popped.
            // For [1, {"a":2}] it keeps "1" and {"a":2}; the inner 2 ends while the stack holds
            // '{' and is not kept.
            if (open.empty()) out.push_back(t_.substr(start, i_ - start));
            want = Want::after;
        };
        for (;;) {
            space();
            // Success is returned only at the top array's own close, so text that runs out
            // earlier, such as "[1,2", is refused here.
            if (i_ == t_.size()) return std::nullopt;
            const char c = t_[i_];
            // An empty stack means the top array itself, which also closes with ']'.
            const char close = open.empty() || open.back() == '[' ? ']' : '}';
            switch (want) {
                case Want::key_or_close:
                case Want::value_or_close:
                    if (c == close) {
                        ++i_;
                        if (open.empty()) return finish(std::move(out));
                        open.pop_back();
                        ended();
                        continue;
                    }
                    // Leaves the switch for the value code below; only an object that has just
                    // opened goes on to the key case.
                    if (want == Want::value_or_close) break;
                    [[fallthrough]];
                case Want::key:
                    if (c != '"' || !string()) return std::nullopt;
                    space();
                    if (i_ == t_.size() || t_[i_] != ':') return std::nullopt;
                    ++i_;
                    want = Want::value;
                    continue;
                case Want::value: break;
                case Want::after:
                    if (c == ',') {
                        ++i_;
                        // The expected close tells the container: in an object another key must
                        // follow the comma, in an array another value.
                        want = close == ']' ? Want::value : Want::key;
                        continue;
                    }
                    if (c != close) return std::nullopt;
                    ++i_;
                    if (open.empty()) return finish(std::move(out));
                    open.pop_back();
                    ended();
                    continue;
            }
            // A value begins.
            if (open.empty()) start = i_;
            // `start` moves only while the stack is empty, so it has to be set before this push; a
            // compound element then keeps its own opening bracket as its start.
            if (c == '[' || c == '{') {
                ++i_;
                open.push_back(c);
                want = c == '[' ? Want::value_or_close : Want::key_or_close;
                continue;
            }
            if (!scalar()) return std::nullopt;
            ended();
        }
    }

private:
    // Only whitespace may follow the closing bracket: "[] x" is refused.
    std::optional<std::vector<std::string_view>> finish(std::vector<std::string_view> out) {
        space();
        if (i_ != t_.size()) return std::nullopt;
        return out;
    }
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool literal(std::string_view word) {
        // Near the end of the text substr gives a shorter piece, which compares unequal, so a
        // cut-off word fails without reading past the end.
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool digits() {
        const auto from = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > from;
    }
    // The caller has made sure that a character is left. One that begins no scalar falls through
    // to the number code and fails there for want of a digit.
    bool scalar() {
        const char c = t_[i_];
        if (c == '"') return string();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        const auto from = i_;
        if (c == '-') ++i_;
        if (i_ == t_.size()) return false;
        // A leading zero stands alone: in "[01]" the scalar ends after 0, and the main loop then
        // refuses the 1, as it is neither a comma nor a close.
        if (t_[i_] == '0') ++i_;
        else if (!digits()) return false;
        // The largest double is about 1.8e308, so an integer part of up to 300 characters always
        // fits, and a fraction cannot carry it out of range.
        const bool long_integer = i_ - from > 300;
        if (i_ < t_.size() && t_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        bool exponent = false;
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            exponent = true;
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        // A full parse refuses a number beyond a double's range; only these can be.
        if (exponent || long_integer) {
            // strtod needs a terminated string, which a view into the text is not. "1e400" becomes
            // infinite and is refused; a number too small for a double does not become infinite
            // and passes.
            const std::string number(t_.substr(from, i_ - from));
            if (std::isinf(std::strtod(number.c_str(), nullptr))) return false;
        }
        return true;
    }
    // Four hex digits (of a \u escape); -1 when they are not.
    int hex4() {
        if (t_.size() - i_ < 4) return -1;
        int v = 0;
        // Each digit shifts the earlier ones up four bits: "00e9" gives 0, 0, 14, then 14 * 16 + 9
        // = 233.
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        return v;
    }
    // Serves keys and values alike. The caller has seen the opening quote; on success the cursor
    // stands just past the closing one. Escapes are checked but left undecoded.
    bool string() {
        ++i_;  // the opening quote
        while (i_ < t_.size()) {
            // Unsigned, since where char is signed a byte from 0x80 up would be negative and be
            // refused as a control character.
            const auto c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i_ == t_.size()) return false;
            switch (t_[i_++]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    const int unit = hex4();
                    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        // A high surrogate is followed by its low one.
                        if (!literal("\\u")) return false;
                        const int low = hex4();
                        // Also catches the -1 that hex4() gives for bad digits.
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    }
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<std::string_view>> json_array_elements(std::string_view text) {
    return JsonScan(text).array_elements();
}

}  // namespace velmora::http
