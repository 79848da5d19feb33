// The typed JSON codec: entry points, writer and reader interfaces, and the
// forms of built-in types. Records and enums declare their fields once (see
// core/json/record.hpp); their codec is defined in core/json/codec_impl.hpp and
// instantiated in the record's .cpp with VELMORA_JSON_IMPL.
//
// Text forms follow serde_json: compact output, keys in declared order; reading
// reports the first error with serde_json's texts ("missing field `x`",
// "invalid type: ..., expected ...", "... at line L column C").
// Tree forms (`Value`) keep object keys sorted and report bare messages.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace velmora::json {

// The class of a decode failure, as the HTTP layer tells them apart:
// Data (keys and values: 422), Syntax and Eof (not well-formed JSON: 400).
enum class ErrorCategory { Data, Syntax, Eof };

class DecodeError : public Error {
public:
    // `log_message`: the message without the value it quotes, for log lines
    // (a decode error may quote a password from the request).
    DecodeError(ErrorCategory category, std::string message, std::string log_message = {});

    ErrorCategory category() const noexcept { return category_; }
    // The message without position and path ("missing field `id`").
    const std::string& bare() const noexcept { return bare_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    bool positioned() const noexcept { return line_ != 0; }
    void set_position(std::size_t line, std::size_t column);
    // Path of the value that failed ("device.config_ssh", "[0].suggest_count");
    // empty for the top-level value; unset until a reader has recorded it.
    const std::optional<std::string>& path() const noexcept { return path_; }
    void set_path(std::string path) { path_ = std::move(path); }
    // "path: message at line L column C", without "path: " for the top level.
    std::string with_path() const;

private:
    ErrorCategory category_;
    std::string bare_;
    std::size_t line_ = 0;
    std::size_t column_ = 0;
    std::optional<std::string> path_;
    std::string log_bare_;  // empty: the message quotes no value
};

// A sink of JSON tokens. Keys are written in the order they are given.
class Writer {
public:
    virtual ~Writer() = default;
    virtual void null() = 0;
    virtual void boolean(bool v) = 0;
    virtual void int64(std::int64_t v) = 0;
    virtual void uint64(std::uint64_t v) = 0;
    virtual void float64(double v) = 0;
    virtual void float32(float v) = 0;
    virtual void string(std::string_view v) = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view k) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void value(const Value& v) = 0;
    // Whether `text` is taken: the compact JSON text of one whole value,
    // written earlier by a text writer, put in as that value.
    virtual bool takes_text() const { return false; }
    virtual void text(std::string_view json) {}
};

// One writer kind: `Sink` keeps where the kind's tokens go; the kind's .cpp
// defines every token below for it and instantiates the class there.
template <class Sink>
class SinkWriter final : public Writer, public Sink {
public:
    using Sink::Sink;

    void null() override;
    void boolean(bool v) override;
    void int64(std::int64_t v) override;
    void uint64(std::uint64_t v) override;
    void float64(double v) override;
    void float32(float v) override;
    void string(std::string_view v) override;
    void begin_object() override;
    void key(std::string_view k) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void value(const Value& v) override;
    bool takes_text() const override;
    void text(std::string_view json) override;
};

class TextSink;
class TreeSink;
class SortedTextSink;
// Compact JSON text appended to a string, keys in the order written.
using TextWriter = SinkWriter<TextSink>;
// Builds a `Value`; objects sort their keys.
using TreeWriter = SinkWriter<TreeSink>;
// Compact JSON text as a `Value` built by a TreeWriter would dump it (keys
// sorted, a repeated key's last value kept, non-finite numbers as null),
// written without building the tree.
using SortedTextWriter = SinkWriter<SortedTextSink>;

class TextSink {
public:
    explicit TextSink(std::string& out) : out_(out) {}

protected:
    // Each token after its comma.
    void comma();
    void put(std::string_view token);
    void put_int(std::int64_t v);
    void put_uint(std::uint64_t v);
    void put_double(double v);
    void put_string(std::string_view v);
    void put_key(std::string_view k);
    void open(char bracket);
    void close(char bracket);
    std::string& out_;
    bool first_ = true;  // the next token takes no comma
};

class SortedTextSink : public TextSink {
public:
    explicit SortedTextSink(std::string& out);
    ~SortedTextSink();

protected:
    struct State;
    std::unique_ptr<State> s_;
};

class TreeSink {
public:
    TreeSink();
    ~TreeSink();
    Value take();

protected:
    struct State;
    std::unique_ptr<State> s_;
};

// A source of JSON values, driven by the type being read (as serde drives a
// deserializer). Every method throws `DecodeError`.
class Reader {
public:
    enum class Form { Map, Seq };

    virtual ~Reader() = default;
    virtual void read_string(std::string& out) = 0;
    virtual bool read_bool() = 0;
    // Integers within [lo, hi]; `expected` names the type ("i16").
    virtual std::int64_t read_signed(std::int64_t lo, std::int64_t hi, const char* expected) = 0;
    virtual std::uint64_t read_unsigned(std::uint64_t hi, const char* expected) = 0;
    virtual double read_float(const char* expected) = 0;
    // Optional values: true when a null was read; false leaves the value unread.
    virtual bool read_null() = 0;
    // The unit value: only null.
    virtual void read_unit() = 0;
    virtual void read_value(Value& out) = 0;
    // Any value as JSON text: as it stands in text, as a tree dumps it.
    virtual void read_text(std::string& out) = 0;
    virtual void skip() = 0;
    // A unit variant given by name (a string, or an object {"name": null}).
    // Returns the index in `names`; an unknown name fails with "unknown variant".
    virtual std::size_t read_variant(const std::vector<std::string_view>& names) = 0;

    // Compound values. `begin` takes the opening bracket or fails with the
    // invalid-type error naming `expecting`. Entries are walked with
    // next_key/value_of_key or next_element; every entry is closed by `leave`.
    virtual Form begin(std::string_view expecting, bool map_ok, bool seq_ok) = 0;
    virtual bool next_key(std::string& key) = 0;
    virtual void value_of_key(std::string_view key) = 0;
    virtual bool next_element(std::size_t index) = 0;
    virtual void leave() = 0;
    virtual void end(Form form) = 0;
    // An error escaped from inside an entry (`entry` = true) or from the
    // compound itself: record path and position as far as they are unset.
    virtual void failed(DecodeError& e, bool entry) = 0;
    // Ends a compound that failed, so that the error's position is right.
    virtual void abandon(Form form, DecodeError& e) = 0;

    [[noreturn]] static void fail(std::string message);  // a Data error
    // A Data error whose message quotes a value; `log_message` leaves it out.
    [[noreturn]] static void fail(std::string message, std::string log_message);
};

// One reader kind: `Source` keeps the kind's state and helpers; the kind's .cpp
// defines every entry point below for it and instantiates the class there.
template <class Source>
class SourceReader final : public Reader, public Source {
public:
    using Source::Source;

    void read_string(std::string& out) override;
    bool read_bool() override;
    std::int64_t read_signed(std::int64_t lo, std::int64_t hi, const char* expected) override;
    std::uint64_t read_unsigned(std::uint64_t hi, const char* expected) override;
    double read_float(const char* expected) override;
    bool read_null() override;
    void read_unit() override;
    void read_value(Value& out) override;
    void read_text(std::string& out) override;
    void skip() override;
    std::size_t read_variant(const std::vector<std::string_view>& names) override;
    Form begin(std::string_view expecting, bool map_ok, bool seq_ok) override;
    bool next_key(std::string& key) override;
    void value_of_key(std::string_view key) override;
    bool next_element(std::size_t index) override;
    void leave() override;
    void end(Form form) override;
    void failed(DecodeError& e, bool entry) override;
    void abandon(Form form, DecodeError& e) override;
};

class TextSource;
class TreeSource;
// Reads JSON text the way serde_json does: positions on every error,
// a recursion limit of 128, and optionally the path of the failing value.
using TextReader = SourceReader<TextSource>;
// Reads a `Value` the way serde_json reads its own Value: bare messages, no
// path, no duplicate keys (the tree has none).
using TreeReader = SourceReader<TreeSource>;

class TextSource {
public:
    explicit TextSource(std::string_view text, bool track_path = false) : text_(text), track_path_(track_path) {}

    // Runs `read` on the whole text: afterwards only white space may follow.
    template <class F>
    void run(F&& read) {
        try {
            read();
        } catch (DecodeError& e) {
            top_failed(e);
            throw;
        }
        finish();
    }

    // A number token as serde_json sees it: unsigned when positive, signed
    // when negative, floating point when it has a fraction or exponent or
    // does not fit.
    struct Number {
        enum Kind { U64, I64, F64 } kind = U64;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

protected:
    int peek_ws();  // next non-blank byte or -1, not consumed
    [[noreturn]] void error(ErrorCategory c, const char* msg);       // at the position
    [[noreturn]] void peek_error(ErrorCategory c, const char* msg);  // at the next byte
    void fix(DecodeError& e);
    void top_failed(DecodeError& e);
    void finish();
    [[noreturn]] void peek_invalid_type(std::string_view expected);
    void parse_ident(const char* rest);
    void parse_str(std::string& out);
    void ignore_str();
    void scan_str(std::string* out);
    std::uint16_t hex_escape();
    Number parse_number(bool positive);
    Number read_number(std::string_view expected);
    void ignore_integer();
    void read_tree(nlohmann::json& out);
    void enter_compound(bool seq);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 128;
    bool track_path_;
    std::vector<bool> first_;                          // per open compound: no entry read yet
    std::vector<std::pair<bool, std::string>> path_;  // (is index, text)
};

class TreeSource {
public:
    explicit TreeSource(const Value& root);
    ~TreeSource();

protected:
    struct State;
    std::unique_ptr<State> s_;
};

// Records and enums: defined in core/json/codec_impl.hpp and instantiated in
// the record's .cpp (VELMORA_JSON_IMPL).
template <class T>
struct Codec {
    static void write(Writer& w, const T& v);
    static void read(Reader& r, T& v);
};

// The unit payload ("nothing"): written as null.
using Empty = std::monostate;

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept has_custom_write = requires(Writer& w, const T& v) { json_write(w, v); };
template <class T>
concept has_custom_read = requires(Reader& r, T& v) { json_read(r, v); };
}  // namespace detail

// A JSON column (an nlohmann tree) is written as the value it holds and reads any
// JSON value. Declared beside the concepts so that every unit sees the same answer
// for the tree type, whatever it includes first. Only for the tree type itself: a
// plain parameter would also take every string, number and flag written where this
// header is seen, each turned into a tree first.
void write_json_column(Writer& w, const nlohmann::json& v);
template <std::same_as<nlohmann::json> J>
void json_write(Writer& w, const J& v) {
    write_json_column(w, v);
}
void json_read(Reader& r, nlohmann::json& v);

namespace detail {

template <class T>
constexpr const char* int_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

// One element of an array or one entry of a map, with the path kept right.
template <class F>
void entry(Reader& r, F&& body) {
    try {
        body();
    } catch (DecodeError& e) {
        r.failed(e, true);
        r.leave();
        throw;
    }
    r.leave();
}

// Runs the walk of one compound value, then closes it.
template <class F>
void compound(Reader& r, Reader::Form form, F&& walk) {
    try {
        walk();
    } catch (DecodeError& e) {
        r.abandon(form, e);
        throw;
    }
    r.end(form);
}
}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (detail::has_custom_write<T>) {
        json_write(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.int64(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.uint64(v);
    } else if constexpr (std::is_same_v<T, float>) {
        w.float32(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.float64(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        w.string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Value>) {
        w.value(v);
    } else if constexpr (std::is_same_v<T, Empty>) {
        w.null();
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) write(w, *v);
        else w.null();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& e : v) write(w, e);
        w.end_array();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.end_object();
    } else {
        Codec<T>::write(w, v);
    }
}

template <class T>
void read(Reader& r, T& v) {
    if constexpr (detail::has_custom_read<T>) {
        json_read(r, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        v = r.read_bool();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        v = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), detail::int_name<T>()));
    } else if constexpr (std::is_integral_v<T>) {
        v = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), detail::int_name<T>()));
    } else if constexpr (std::is_same_v<T, float>) {
        v = static_cast<float>(r.read_float("f32"));
    } else if constexpr (std::is_floating_point_v<T>) {
        v = r.read_float("f64");
    } else if constexpr (std::is_same_v<T, std::string>) {
        r.read_string(v);
    } else if constexpr (std::is_same_v<T, Value>) {
        r.read_value(v);
    } else if constexpr (std::is_same_v<T, Empty>) {
        r.read_unit();
    } else if constexpr (detail::is_optional<T>::value) {
        if (r.read_null()) {
            v.reset();
        } else {
            v.emplace();
            read(r, *v);
        }
    } else if constexpr (detail::is_vector<T>::value) {
        v.clear();
        auto form = r.begin("a sequence", false, true);
        detail::compound(r, form, [&] {
            for (std::size_t i = 0; r.next_element(i); ++i) {
                detail::entry(r, [&] { read(r, v.emplace_back()); });
            }
        });
    } else if constexpr (detail::is_string_map<T>::value) {
        v.clear();
        auto form = r.begin("a map", true, false);
        detail::compound(r, form, [&] {
            std::string key;
            while (r.next_key(key)) {
                r.value_of_key(key);
                detail::entry(r, [&] {
                    typename T::mapped_type e{};
                    read(r, e);
                    v.insert_or_assign(key, std::move(e));  // a repeated key: the last wins
                });
            }
        });
    } else {
        Codec<T>::read(r, v);
    }
}

// Compact text in declared key order.
template <class T>
void append_text(std::string& out, const T& v) {
    TextWriter w(out);
    write(w, v);
}
template <class T>
std::string to_text(const T& v) {
    std::string out;
    append_text(out, v);
    return out;
}
// The tree form: object keys sorted.
template <class T>
Value to_value(const T& v) {
    TreeWriter w;
    write(w, v);
    return w.take();
}
// The text of the tree form (keys sorted), as WebSocket payloads are, written
// directly.
template <class T>
void append_sorted_text(std::string& out, const T& v) {
    SortedTextWriter w(out);
    write(w, v);
}
template <class T>
std::string to_sorted_text(const T& v) {
    std::string out;
    append_sorted_text(out, v);
    return out;
}

// Reads one value from JSON text; only white space may follow.
template <class T>
T from_text(std::string_view text) {
    T out{};
    TextReader r(text);
    r.run([&] { read(r, out); });
    return out;
}
// Reads one value from a tree.
template <class T>
T from_value(const Value& tree) {
    T out{};
    TreeReader r(tree);
    read(r, out);
    return out;
}

}  // namespace velmora::json
