// A JSON text reader that behaves as serde_json's reader over a byte slice:
// the same error texts, the same places for line and column, a recursion
// limit of 128, and the path of the failing value when asked for it.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/hash_util.hpp"
#include "core/json/format.hpp"
#include "core/utf8_util.hpp"
#include "core/json/reader_detail.hpp"

namespace velmora::json {

namespace detail {

std::string unexpected_number(const TextReader::Number& n) {
    switch (n.kind) {
        case TextReader::Number::U64: return "integer `" + std::to_string(n.u) + "`";
        case TextReader::Number::I64: return "integer `" + std::to_string(n.i) + "`";
        case TextReader::Number::F64: break;
    }
    // append_double keeps the fraction of a whole number, so 3.0 is shown as `3.0` and cannot be
    // mistaken for an integer.
    std::string out = "floating point `";
    format::append_double(out, n.f);
    return out + "`";
}

std::string unexpected_string(std::string_view s) { return "string " + format::debug_quoted(s); }

// Cuts at the first blank followed by a backquote or a quote: integer `5` gives integer, and
// floating point `3.0` gives floating point because its first blank is followed by a letter. Text
// without a value, such as null or sequence, comes back whole. The result is a view into the
// argument, which has to outlive it.
std::string_view found_kind(std::string_view unexpected) {
    // The value follows the kind's words after a blank: `5`, "abc".
    for (std::size_t i = 0; i + 1 < unexpected.size(); ++i) {
        if (unexpected[i] == ' ' && (unexpected[i + 1] == '`' || unexpected[i + 1] == '"')) return unexpected.substr(0, i);
    }
    return unexpected;
}

// Builds the message twice, once with the offending value and once with just its kind. The error
// has no position yet; the text reader adds it with fix.
void invalid_type(const std::string& unexpected, std::string_view expected) {
    const std::string tail = ", expected " + std::string(expected);
    Reader::fail("invalid type: " + unexpected + tail, "invalid type: " + std::string(found_kind(unexpected)) + tail);
}

namespace {
[[noreturn]] void invalid_value(const std::string& unexpected, const char* expected) {
    const std::string tail = std::string(", expected ") + expected;
    Reader::fail("invalid value: " + unexpected + tail, "invalid value: " + std::string(found_kind(unexpected)) + tail);
}
}  // namespace

void unknown_variant(std::string_view variant, const std::vector<std::string_view>& names) {
    std::string msg;
    if (names.empty()) {
        msg += "there are no variants";
    } else if (names.size() == 1) {
        msg += "expected `" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        msg += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        msg += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) msg += ", ";
            msg += "`" + std::string(names[i]) + "`";
        }
    }
    // The second text drops the variant's name, which comes from the input, and keeps the list of
    // declared names.
    Reader::fail("unknown variant `" + std::string(variant) + "`, " + msg, "unknown variant, " + msg);
}

std::int64_t check_signed(const TextReader::Number& n, std::int64_t lo, std::int64_t hi, const char* expected) {
    // A float is a type error even when it is whole: 5.0 does not read as 5.
    if (n.kind == TextReader::Number::F64) invalid_type(unexpected_number(n), expected);
    if (n.kind == TextReader::Number::U64) {
        // The comparison is unsigned, so hi must not be negative. lo is not looked at for a U64,
        // which takes it to be zero or less.
        if (n.u > static_cast<std::uint64_t>(hi)) {
            invalid_value(unexpected_number(n), expected);
        }
        return static_cast<std::int64_t>(n.u);
    }
    if (n.i < lo || n.i > hi) invalid_value(unexpected_number(n), expected);
    return n.i;
}

std::uint64_t check_unsigned(const TextReader::Number& n, std::uint64_t hi, const char* expected) {
    if (n.kind == TextReader::Number::F64) invalid_type(unexpected_number(n), expected);
    // parse_number yields I64 just for negative numbers, so that kind is out of range whatever its
    // value. -0 arrives as a float and was refused above as a type error.
    if (n.kind == TextReader::Number::I64 || n.u > hi) {
        invalid_value(unexpected_number(n), expected);
    }
    return n.u;
}

// Integers are accepted where a float is wanted; beyond 2^53 the conversion may round.
double to_float(const TextReader::Number& n) {
    switch (n.kind) {
        case TextReader::Number::U64: return static_cast<double>(n.u);
        case TextReader::Number::I64: return static_cast<double>(n.i);
        case TextReader::Number::F64: return n.f;
    }
    return n.f;
}

std::size_t variant_index(std::string_view name, const std::vector<std::string_view>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    // Does not return, which is why no value follows.
    unknown_variant(name, names);
}

}  // namespace detail

namespace {
constexpr ErrorCategory kSyntax = ErrorCategory::Syntax;
constexpr ErrorCategory kEof = ErrorCategory::Eof;
// Takes an int so that the -1 from peek_ws can be passed and is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

// ---- positions and errors

int TextSource::peek_ws() {
    // Skips blanks and returns the next byte without consuming it, or -1 at the end of the text.
    // Callers step over the byte themselves with ++pos_ once they accept it.
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // Through unsigned char, so that byte 0xFF comes back as 255 and is not taken for the end.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

namespace {
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t index) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < index && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}
}  // namespace

// For errors found after consuming the offending byte: the position is what has been read so far.
void TextSource::error(ErrorCategory c, const char* msg) {
    DecodeError e(c, msg);
    fix(e);
    throw e;
}

// For errors about a byte that was looked at but not consumed, which is counted in as well. In [1
// x with pos_ at 3 the column is 4, where error would give 3. At the end of the text the index is
// held to the size.
void TextSource::peek_error(ErrorCategory c, const char* msg) {
    DecodeError e(c, msg);
    auto [line, column] = position_of(text_, std::min(text_.size(), pos_ + 1));
    e.set_position(line, column);
    throw e;
}

void TextSource::fix(DecodeError& e) {
    // A position already set is kept, so the place nearest the failure wins as the error passes
    // outward.
    if (e.positioned()) return;
    auto [line, column] = position_of(text_, pos_);
    e.set_position(line, column);
}

// Joins the entries of path_ into the path of the failing value, with a dot before a key but not
// before an index: list, [2], name give list[2].name. The first call to see the error decides,
// since a path already set is left alone.
template <>
void TextReader::failed(DecodeError& e, bool) {
    if (!track_path_ || e.path()) return;
    std::string p;
    for (const auto& [index, text] : path_) {
        if (!index && !p.empty()) p += '.';
        p += text;
    }
    e.set_path(std::move(p));
}

void TextSource::top_failed(DecodeError& e) {
    // An error that got no path further in concerns the top value, which is shown as an empty
    // path.
    if (track_path_ && !e.path()) e.set_path("");
}

void TextSource::finish() {
    if (peek_ws() >= 0) peek_error(kSyntax, "trailing characters");
}

// Reports a value of the wrong kind. Scalars are read to their end first, so that the message can
// show them and the position falls behind them; a malformed one raises its own syntax error
// instead. An opening bracket or brace stays unread, so the position is just before it.
void TextSource::peek_invalid_type(std::string_view expected) {
    const int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0;
    std::string unexpected;
    switch (c) {
        case 'n':
            ++pos_;
            parse_ident("ull");
            unexpected = "null";
            break;
        case 't':
            ++pos_;
            parse_ident("rue");
            unexpected = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            parse_ident("alse");
            unexpected = "boolean `false`";
            break;
        case '-':
            // parse_number(false) expects the minus to be consumed already and reaches one byte
            // back for it.
            ++pos_;
            unexpected = detail::unexpected_number(parse_number(false));
            break;
        case '"': {
            ++pos_;
            std::string s;
            parse_str(s);
            unexpected = detail::unexpected_string(s);
            break;
        }
        case '[': unexpected = "sequence"; break;
        case '{': unexpected = "map"; break;
        default:
            if (is_digit(c)) {
                unexpected = detail::unexpected_number(parse_number(true));
                break;
            }
            peek_error(kSyntax, "expected value");
    }
    const std::string tail = ", expected " + std::string(expected);
    // Thrown from here and not through detail::invalid_type, so that fix can set the position
    // first.
    DecodeError e(ErrorCategory::Data, "invalid type: " + unexpected + tail,
                  "invalid type: " + std::string(detail::found_kind(unexpected)) + tail);
    fix(e);
    throw e;
}

// ---- tokens

void TextSource::parse_ident(const char* rest) {
    // The caller has consumed the first letter. What follows the word is not checked: of nullx the
    // x is left for whoever reads next.
    for (const char* p = rest; *p; ++p) {
        if (pos_ >= text_.size()) error(kEof, "EOF while parsing a value");
        if (text_[pos_++] != *p) error(kSyntax, "expected ident");
    }
}

std::uint16_t TextSource::hex_escape() {
    // pos_ does not exceed the size here, so the subtraction cannot wrap. Moving to the end first
    // makes the error point there.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        error(kEof, "EOF while parsing a string");
    }
    int v = 0;
    bool ok = true;
    // Goes through all four digits even after a bad one, so that an invalid escape is reported
    // behind the fourth. 00e9 builds up as 0, 0, 14, 14 * 16 + 9 = 233.
    for (int k = 0; k < 4; ++k) {
        const int h = hash_util::hex_digit_value(text_[pos_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) error(kSyntax, "invalid escape");
    return static_cast<std::uint16_t>(v);
}

void TextSource::parse_str(std::string& out) {
    out.clear();
    scan_str(&out);
}

void TextSource::ignore_str() { scan_str(nullptr); }

// Reads a string after its opening quote; `out` null only checks it (as
// serde_json skips an ignored value: escapes checked, UTF-8 not).
void TextSource::scan_str(std::string* out) {
    // start marks the run of plain bytes not yet copied. It is appended whole when a quote, a
    // backslash or a control character ends it, and start is set anew after each escape.
    std::size_t start = pos_;
    for (;;) {
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (pos_ == text_.size()) error(kEof, "EOF while parsing a string");
        const char c = text_[pos_];
        if (out) out->append(text_.data() + start, pos_ - start);
        // When skipping, a control character is reported before it is stepped over; when reading,
        // after, by the check further down. The positions differ by that byte: for a raw newline
        // the second case already names the next line, column 0.
        if (c != '"' && c != '\\' && !out) error(kSyntax, "control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (c == '"') break;
        if (c != '\\') error(kSyntax, "control character (\\u0000-\\u001F) found while parsing a string");
        if (pos_ >= text_.size()) error(kEof, "EOF while parsing a string");
        // Gives the escapes a place to write when skipping, so the switch needs no null checks.
        std::string ignored;
        std::string& to = out ? *out : ignored;
        switch (text_[pos_++]) {
            case '"': to += '"'; break;
            case '\\': to += '\\'; break;
            case '/': to += '/'; break;
            case 'b': to += '\b'; break;
            case 'f': to += '\f'; break;
            case 'n': to += '\n'; break;
            case 'r': to += '\r'; break;
            case 't': to += '\t'; break;
            case 'u': {
                const std::uint16_t n = hex_escape();
                if (!out) break;  // a skipped value takes any code unit
                if (n >= 0xDC00 && n <= 0xDFFF) error(kSyntax, "lone leading surrogate in hex escape");
                if (n < 0xD800 || n > 0xDBFF) {
                    utf8_util::append(to, n);
                    break;
                }
                for (char want : {'\\', 'u'}) {
                    if (pos_ >= text_.size()) error(kEof, "EOF while parsing a string");
                    if (text_[pos_++] != want) error(kSyntax, "unexpected end of hex escape");
                }
                const std::uint16_t n2 = hex_escape();
                if (n2 < 0xDC00 || n2 > 0xDFFF) error(kSyntax, "lone leading surrogate in hex escape");
                // Each surrogate carries ten bits: D83D and DE00 give 0x3D << 10 = 0xF400, joined
                // with 0x200 to 0xF600, plus 0x10000 = 0x1F600.
                utf8_util::append(to, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
                break;
            }
            default: error(kSyntax, "invalid escape");
        }
        start = pos_;
    }
    // Bytes past ASCII were copied unchecked, so the decoded text is checked as a whole. The
    // position of this error is therefore behind the closing quote.
    if (out && !format::valid_utf8(*out)) error(kSyntax, "invalid unicode code point");
}

TextSource::Number TextSource::parse_number(bool positive) {
    // With positive false the caller has consumed the minus; stepping back one byte puts it into
    // the text given to strtod.
    const std::size_t begin = positive ? pos_ : pos_ - 1;
    if (pos_ >= text_.size()) error(kEof, "EOF while parsing a value");
    const char first = text_[pos_++];
    std::uint64_t sig = 0;
    bool is_float = false;
    if (first == '0') {
        // A zero may not be followed by another digit, so 01 is refused while 0 and 0.5 pass.
        if (pos_ < text_.size() && is_digit(text_[pos_])) peek_error(kSyntax, "invalid number");
    } else if (first >= '1' && first <= '9') {
        sig = static_cast<std::uint64_t>(first - '0');
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests whether sig * 10 + d would overflow without computing it. With sig at
            // 1844674407370955161, a 5 still fits and gives the largest 64-bit value, while a 6
            // makes the limit 1844674407370955160 and turns the number into a float. From then on
            // sig no longer matters.
            if (sig > (UINT64_MAX - d) / 10) is_float = true;  // too long: read as a float
            else sig = sig * 10 + d;
            ++pos_;
        }
    } else {
        error(kSyntax, "invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= text_.size()) peek_error(kEof, "EOF while parsing a value");
        if (!is_digit(text_[pos_])) peek_error(kSyntax, "invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) error(kEof, "EOF while parsing a value");
        // The byte is consumed as it is tested, so the error counts it; the missing digit after a
        // point gets the same effect from peek_error.
        if (!is_digit(text_[pos_++])) error(kSyntax, "invalid number");
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    Number n;
    if (is_float) {
        // strtod needs a terminated string, and text_ is a view without one, hence the copy.
        const std::string s(text_.substr(begin, pos_ - begin));
        n.kind = Number::F64;
        n.f = std::strtod(s.c_str(), nullptr);
        // 1e999 becomes infinite and is refused; a number too small, such as 1e-999, passes as
        // zero.
        if (std::isinf(n.f)) error(kSyntax, "number out of range");
        return n;
    }
    if (positive) {
        n.u = sig;
        return n;
    }
    // The subtraction wraps in unsigned arithmetic and the cast reads it as negative: 5 gives -5,
    // and 2^63 gives the lowest int64. 2^63 + 1 wraps to a positive number, which the test below
    // catches.
    const auto neg = static_cast<std::int64_t>(0 - sig);
    if (neg >= 0) {  // -0 and values below i64's range read as floats
        n.kind = Number::F64;
        n.f = -static_cast<double>(sig);
    } else {
        n.kind = Number::I64;
        n.i = neg;
    }
    return n;
}

// Accepts any JSON number and leaves range and kind to the caller; expected is used just for the
// message when something else stands there.
TextSource::Number TextSource::read_number(std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    if (c == '-') {
        ++pos_;
        return parse_number(false);
    }
    if (is_digit(c)) return parse_number(true);
    peek_invalid_type(expected);
}

// Takes fractions and exponents too, despite the name. The sign is skipped and the rest parsed as
// positive, with the result dropped; a number that overflows a double still fails.
void TextSource::ignore_integer() {
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    parse_number(true);
}

// ---- scalar values

template <>
void TextReader::read_string(std::string& out) {
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    if (c != '"') peek_invalid_type("a string");
    ++pos_;
    parse_str(out);
}

template <>
bool TextReader::read_bool() {
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    if (c == 't' || c == 'f') {
        ++pos_;
        parse_ident(c == 't' ? "rue" : "alse");
        // c still holds the first letter, which tells the two words apart.
        return c == 't';
    }
    peek_invalid_type("a boolean");
}

// The number is consumed before its range is checked, and the check knows no position. The catch
// adds it, so a value out of range is reported at its last digit.
template <>
std::int64_t TextReader::read_signed(std::int64_t lo, std::int64_t hi, const char* expected) {
    const Number n = read_number(expected);
    try {
        return detail::check_signed(n, lo, hi, expected);
    } catch (DecodeError& e) {
        fix(e);
        throw;
    }
}

template <>
std::uint64_t TextReader::read_unsigned(std::uint64_t hi, const char* expected) {
    const Number n = read_number(expected);
    try {
        return detail::check_unsigned(n, hi, expected);
    } catch (DecodeError& e) {
        fix(e);
        throw;
    }
}

template <>
double TextReader::read_float(const char* expected) { return detail::to_float(read_number(expected)); }

// Lets a caller try for null first: on false just whitespace has been consumed, and the value can
// be read as usual. The end of the text also gives false and is left for the next read to report.
template <>
bool TextReader::read_null() {
    if (peek_ws() != 'n') return false;
    ++pos_;
    parse_ident("ull");
    return true;
}

template <>
void TextReader::read_unit() {
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    if (c != 'n') peek_invalid_type("unit");
    ++pos_;
    parse_ident("ull");
}

// Accepts the variant as a plain string or as an object with that one key and null as its value.
// Returns the index of the name in names.
template <>
std::size_t TextReader::read_variant(const std::vector<std::string_view>& names) {
    // The variant's name: a string, matched at once.
    const auto variant = [&] {
        const int c = peek_ws();
        if (c < 0) peek_error(kEof, "EOF while parsing a value");
        if (c != '"') peek_invalid_type("variant identifier");
        ++pos_;
        std::string name;
        parse_str(name);
        try {
            return detail::variant_index(name, names);
        } catch (DecodeError& e) {
            fix(e);
            throw;
        }
    };
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    if (c == '"') return variant();
    // Other kinds of value give a syntax error here, not an invalid type.
    if (c != '{') peek_error(kSyntax, "expected value");
    // {"Variant": null}: a unit variant in the map form.
    if (--depth_ == 0) peek_error(kSyntax, "recursion limit exceeded");
    ++pos_;
    const std::size_t index = variant();
    const int colon = peek_ws();
    if (colon < 0) peek_error(kEof, "EOF while parsing an object");
    if (colon != ':') peek_error(kSyntax, "expected `:`");
    ++pos_;
    read_unit();
    // Gives back the level taken for the brace, as end does for other containers.
    ++depth_;
    const int close = peek_ws();
    if (close == '}') {
        ++pos_;
        return index;
    }
    // Uses error, not peek_error, so the unexpected byte itself is not counted in the column.
    if (close < 0) error(kEof, "EOF while parsing an object");
    error(kSyntax, "expected value");
}

// ---- compound values

void TextSource::enter_compound(bool seq) {
    (void)seq;
    // depth_ counts the levels left. Reaching zero fails before the bracket is consumed, and end
    // adds the level back.
    if (--depth_ == 0) peek_error(kSyntax, "recursion limit exceeded");
    ++pos_;
    // True until the first entry is read: next_key and next_element then do not ask for a comma.
    first_.push_back(true);
}

// Consumes the opening bracket if the caller allows that form. A form not allowed is reported as
// an invalid type, which is how an array is refused for a record with flattened members.
template <>
Reader::Form TextReader::begin(std::string_view expecting, bool map_ok, bool seq_ok) {
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    if (c == '{' && map_ok) {
        enter_compound(false);
        return Form::Map;
    }
    if (c == '[' && seq_ok) {
        enter_compound(true);
        return Form::Seq;
    }
    peek_invalid_type(expecting);
}

// Reads up to the end of the key and leaves the colon to value_of_key, which has to be called
// next. The closing brace is not consumed, since end looks for it.
template <>
bool TextReader::next_key(std::string& key) {
    int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing an object");
    if (c == '}') return false;
    if (first_.back()) {
        first_.back() = false;
        if (c != '"') peek_error(kSyntax, "key must be a string");
    } else if (c == ',') {
        ++pos_;
        c = peek_ws();
        // Told apart from a bad key, so that a comma before the closing brace gets its own
        // message.
        if (c == '}') peek_error(kSyntax, "trailing comma");
        if (c < 0) peek_error(kEof, "EOF while parsing a value");
        if (c != '"') peek_error(kSyntax, "key must be a string");
    } else {
        peek_error(kSyntax, "expected `,` or `}`");
    }
    ++pos_;
    parse_str(key);
    return true;
}

template <>
void TextReader::value_of_key(std::string_view key) {
    // The key joins the path before the colon is looked for, so that an error about a missing
    // colon names it.
    if (track_path_) path_.emplace_back(false, std::string(key));
    const int c = peek_ws();
    if (c == ':') {
        ++pos_;
        return;
    }
    try {
        if (c < 0) peek_error(kEof, "EOF while parsing an object");
        peek_error(kSyntax, "expected `:`");
    } catch (DecodeError& e) {
        // The value's own reading has not begun, so the path is recorded right here.
        failed(e, true);
        throw;
    }
}

template <>
bool TextReader::next_element(std::size_t index) {
    int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a list");
    // The bracket stays for end, and further calls keep returning false; the array loop of
    // read_record relies on this when it runs on over absent fields.
    if (c == ']') return false;
    if (first_.back()) {
        first_.back() = false;
    } else if (c == ',') {
        ++pos_;
        c = peek_ws();
        if (c == ']') peek_error(kSyntax, "trailing comma");
        if (c < 0) peek_error(kEof, "EOF while parsing a value");
    } else {
        peek_error(kSyntax, "expected `,` or `]`");
    }
    // The index serves the path alone, so the caller has to count the elements itself.
    if (track_path_) path_.emplace_back(true, "[" + std::to_string(index) + "]");
    return true;
}

// Removes the path entry that value_of_key or next_element added; one call belongs to each entry.
template <>
void TextReader::leave() {
    if (track_path_ && !path_.empty()) path_.pop_back();
}

// Consumes the closing bracket and undoes enter_compound: the level goes back to depth_ and the
// flag comes off first_.
template <>
void TextReader::end(Form form) {
    int c = peek_ws();
    const char close = form == Form::Map ? '}' : ']';
    if (c == close) {
        ++pos_;
        ++depth_;
        first_.pop_back();
        return;
    }
    if (c < 0) peek_error(kEof, form == Form::Map ? "EOF while parsing an object" : "EOF while parsing a list");
    // A reader that wanted fewer elements stops in front of a comma. If another element follows,
    // that is trailing characters; if the bracket follows, a trailing comma.
    if (c == ',' && form == Form::Seq) {
        ++pos_;
        if (peek_ws() == ']') peek_error(kSyntax, "trailing comma");
        peek_error(kSyntax, "trailing characters");
    }
    peek_error(kSyntax, c == ',' ? "trailing comma" : "trailing characters");
}

template <>
void TextReader::abandon(Form form, DecodeError& e) {
    // Handles an error raised without a position, such as a missing field. It tries to close the
    // container first: for {"a":1} the position then lies behind the brace, at column 7.
    if (e.positioned()) return;
    try {
        // A failure to close is dropped, because the first error is the one to report; fix then
        // uses wherever the attempt stopped.
        end(form);
    } catch (const DecodeError&) {
    }
    fix(e);
}

// ---- untyped values

template <>
void TextReader::skip() {
    // serde_json's ignore_value: no recursion, so no depth limit.
    std::vector<char> open;
    // Each round reads one scalar or opens one container, then closes what is finished and moves
    // to the next value. open holds the brackets still waiting to be closed.
    for (;;) {
        int c = peek_ws();
        if (c < 0) peek_error(kEof, "EOF while parsing a value");
        bool opened = false;
        switch (c) {
            case 'n': ++pos_; parse_ident("ull"); break;
            case 't': ++pos_; parse_ident("rue"); break;
            case 'f': ++pos_; parse_ident("alse"); break;
            case '"': ++pos_; ignore_str(); break;
            case '[':
            case '{':
                ++pos_;
                open.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    ignore_integer();
                    break;
                }
                peek_error(kSyntax, "expected value");
        }
        if (open.empty()) return;
        // Right after an opening bracket no comma may come; after a finished value one must,
        // unless the container closes.
        bool accept_comma = !opened;
        // Close finished containers; stop at the start of the next entry.
        for (;;) {
            c = peek_ws();
            const char frame = open.back();
            if (c < 0) peek_error(kEof, frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            // A closing bracket after the comma is not looked for here. [1,] therefore fails in
            // the next round with expected value, not with the trailing comma message of
            // next_element.
            if (c == ',' && accept_comma) {
                ++pos_;
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                ++pos_;
                open.pop_back();
                if (open.empty()) return;
                // The closed container is itself a finished value of the one around it, so in
                // [[1],2] the comma after the inner bracket is accepted.
                accept_comma = true;
                continue;
            }
            if (accept_comma) peek_error(kSyntax, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;
        }
        // Takes the key and the colon here, so that the next round starts at a value in objects
        // and arrays alike.
        if (open.back() == '{') {
            c = peek_ws();
            if (c < 0) peek_error(kEof, "EOF while parsing an object");
            if (c != '"') peek_error(kSyntax, "key must be a string");
            ++pos_;
            ignore_str();
            c = peek_ws();
            if (c < 0) peek_error(kEof, "EOF while parsing an object");
            if (c != ':') peek_error(kSyntax, "expected `:`");
            ++pos_;
        }
    }
}

void TextSource::read_tree(nlohmann::json& out) {
    // Only ever a part of a text reader, whose entry points walk compounds.
    auto& self = static_cast<TextReader&>(*this);
    const int c = peek_ws();
    if (c < 0) peek_error(kEof, "EOF while parsing a value");
    switch (c) {
        case 'n': ++pos_; parse_ident("ull"); out = nullptr; return;
        case 't': ++pos_; parse_ident("rue"); out = true; return;
        case 'f': ++pos_; parse_ident("alse"); out = false; return;
        case '"': {
            ++pos_;
            std::string s;
            parse_str(s);
            out = std::move(s);
            return;
        }
        case '[': {
            enter_compound(true);
            out = nlohmann::json::array();
            // read_tree calls itself for nested values; enter_compound bounds how deep that goes.
            detail::compound(self, Reader::Form::Seq, [&] {
                for (std::size_t i = 0; self.next_element(i); ++i) {
                    // The new element is filled in place; the array does not grow again until that
                    // is done, so the reference stays good.
                    detail::entry(self, [&] { read_tree(out.emplace_back()); });
                }
            });
            return;
        }
        case '{': {
            enter_compound(false);
            out = nlohmann::json::object();
            detail::compound(self, Reader::Form::Map, [&] {
                std::string key;
                while (self.next_key(key)) {
                    self.value_of_key(key);
                    detail::entry(self, [&] {
                        // Read into a local first, so a value that fails does not leave a
                        // half-built entry under the key.
                        nlohmann::json v;
                        read_tree(v);
                        out[key] = std::move(v);  // a repeated key: the last wins
                    });
                }
            });
            return;
        }
        default: break;
    }
    // The digits and the minus come here from the default case. As just these pass, the text given
    // to read_number does not reach a message.
    if (c != '-' && !is_digit(c)) peek_error(kSyntax, "expected value");
    const Number n = read_number("any valid JSON value");
    switch (n.kind) {
        case Number::U64: out = n.u; break;
        case Number::I64: out = n.i; break;
        case Number::F64: out = n.f; break;
    }
}

template <>
void TextReader::read_value(Value& out) {
    // The tree is built apart from out, which keeps its old value when the text is malformed.
    nlohmann::json tree;
    read_tree(tree);
    out = Value(std::move(tree));
}

// Checked as a skipped value is: escapes, not UTF-8.
template <>
void TextReader::read_text(std::string& out) {
    // Moves past leading whitespace as well, so that the copied text begins at the value. skip
    // stops right behind it, and whitespace inside is kept as written.
    if (peek_ws() < 0) peek_error(kEof, "EOF while parsing a value");
    const auto from = pos_;
    skip();
    out.assign(text_.substr(from, pos_ - from));
}

// Stands after the specialisations above, since a member has to be specialised before it is
// instantiated.
template class SourceReader<TextSource>;

}  // namespace velmora::json
