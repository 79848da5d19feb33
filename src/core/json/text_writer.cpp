/*
 * Gives decoding errors their wording and position, and turns a stream of value, key and bracket
 * calls into JSON text appended to the caller's string. The plain sink decides on commas from one
 * flag, first_. The sorted sink also records where each member's key and text start, and rewrites
 * an object's body at its closing bracket if the keys came out of order. Calls have to nest
 * properly, with a key ahead of each member's value and one end for each begin.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/json/codec.hpp"
#include "core/json/format.hpp"

namespace velmora::json {

// The base is initialised before the members, so it reads message before bare_ takes it over by
// move. bare_ and log_bare_ keep the wording without a position for set_position to build on.
DecodeError::DecodeError(ErrorCategory category, std::string message, std::string log_message)
    : Error(message), category_(category), bare_(std::move(message)), log_bare_(std::move(log_message)) {
    if (!log_bare_.empty()) set_log_message(log_bare_);
}

// Builds from bare_ rather than from the current message, so a second call replaces the position
// instead of appending another.
void DecodeError::set_position(std::size_t line, std::size_t column) {
    line_ = line;
    column_ = column;
    const std::string at = " at line " + std::to_string(line) + " column " + std::to_string(column);
    static_cast<Error&>(*this) = Error(bare_ + at);
    if (!log_bare_.empty()) set_log_message(log_bare_ + at);
}

std::string DecodeError::with_path() const {
    if (!path_ || path_->empty()) return message();
    return *path_ + ": " + message();
}

void Reader::fail(std::string message) { throw DecodeError(ErrorCategory::Data, std::move(message)); }

void Reader::fail(std::string message, std::string log_message) {
    throw DecodeError(ErrorCategory::Data, std::move(message), std::move(log_message));
}

namespace {
template <class I>
void append_int(std::string& out, I v) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars cannot run out of room and its error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}
}  // namespace

// One flag serves every nesting level: open sets it for the new container, and close clears it
// because the closed container is itself an element of its parent. In [[],1] the comma before 1 is
// due to that clearing.
void TextSink::comma() {
    if (first_) first_ = false;
    else out_ += ',';
}
void TextSink::put(std::string_view token) {
    comma();
    out_ += token;
}
void TextSink::put_int(std::int64_t v) {
    comma();
    append_int(out_, v);
}
void TextSink::put_uint(std::uint64_t v) {
    comma();
    append_int(out_, v);
}
void TextSink::put_double(double v) {
    comma();
    format::append_double(out_, v);
}
void TextSink::put_string(std::string_view v) {
    comma();
    format::append_quoted(out_, v);
}
void TextSink::put_key(std::string_view k) {
    comma();
    format::append_quoted(out_, k);
    out_ += ':';
    first_ = true;  // the value that follows takes no comma
}
void TextSink::open(char bracket) {
    comma();
    out_ += bracket;
    first_ = true;
}
void TextSink::close(char bracket) {
    out_ += bracket;
    first_ = false;
}

template <>
void TextWriter::null() { put("null"); }
template <>
void TextWriter::boolean(bool v) { put(v ? "true" : "false"); }
template <>
void TextWriter::int64(std::int64_t v) { put_int(v); }
template <>
void TextWriter::uint64(std::uint64_t v) { put_uint(v); }
template <>
void TextWriter::float64(double v) { put_double(v); }
template <>
void TextWriter::float32(float v) {
    comma();
    format::append_float(out_, v);
}
template <>
void TextWriter::string(std::string_view v) { put_string(v); }
template <>
void TextWriter::begin_object() { open('{'); }
template <>
void TextWriter::key(std::string_view k) { put_key(k); }
template <>
void TextWriter::end_object() { close('}'); }
template <>
void TextWriter::begin_array() { open('['); }
template <>
void TextWriter::end_array() { close(']'); }

template <>
bool TextWriter::takes_text() const {
    return true;
}
template <>
void TextWriter::text(std::string_view json) { put(json); }

template class SinkWriter<TextSink>;

// Each object's members are written as they come; at its end they are put
// in key order when they are not in it already (one copy of the object's
// text), so a record's text matches its tree's without building the tree.
struct SortedTextSink::State {
    struct Field {
        std::size_t key_at;   // in `keys`
        std::size_t key_len;
        std::size_t text_at;  // in the output: the member's quoted key
    };
    struct Frame {
        std::size_t body_at;  // in the output: just after '{'
        std::size_t fields_from;
    };
    std::vector<Frame> frames;
    std::vector<Field> fields;  // members of the open objects, innermost last
    std::string keys;           // their keys as given
    std::string scratch;
    std::vector<std::uint32_t> order;

    std::string_view key_of(const Field& f) const { return std::string_view(keys).substr(f.key_at, f.key_len); }
};

SortedTextSink::SortedTextSink(std::string& out) : TextSink(out), s_(std::make_unique<State>()) {}
SortedTextSink::~SortedTextSink() = default;

template <>
void SortedTextWriter::null() { put("null"); }
template <>
void SortedTextWriter::boolean(bool v) { put(v ? "true" : "false"); }
template <>
void SortedTextWriter::int64(std::int64_t v) { put_int(v); }
template <>
void SortedTextWriter::uint64(std::uint64_t v) { put_uint(v); }
// A tree keeps finite numbers only (append_double writes others as null),
// and floats as doubles.
template <>
void SortedTextWriter::float64(double v) { put_double(v); }
template <>
void SortedTextWriter::float32(float v) { put_double(static_cast<double>(v)); }
template <>
void SortedTextWriter::string(std::string_view v) { put_string(v); }
template <>
void SortedTextWriter::begin_object() {
    open('{');
    s_->frames.push_back(State::Frame{out_.size(), s_->fields.size()});
}
template <>
void SortedTextWriter::key(std::string_view k) {
    // The comma comes before the member's start.
    if (!first_) {
        out_ += ',';
        // put_key calls comma() as well; with first_ set it adds nothing, so text_at below marks
        // the key's opening quote, not a comma.
        first_ = true;
    }
    s_->fields.push_back(State::Field{s_->keys.size(), k.size(), out_.size()});
    s_->keys += k;
    put_key(k);
}
template <>
void SortedTextWriter::end_object() {
    State& s = *s_;
    const State::Frame frame = s.frames.back();
    s.frames.pop_back();
    const State::Field* fields = s.fields.data() + frame.fields_from;
    const std::size_t n = s.fields.size() - frame.fields_from;
    bool in_order = true;
    // The comparison is strict, so two equal neighbours also count as out of order and reach the
    // rewrite, where the earlier one is dropped.
    for (std::size_t i = 1; i < n && in_order; ++i) in_order = s.key_of(fields[i - 1]) < s.key_of(fields[i]);
    if (!in_order) {
        auto& order = s.order;
        order.clear();
        // Indices are sorted, not the fields: these must stay in written order because a member's
        // end is found from the one written after it.
        for (std::uint32_t i = 0; i < n; ++i) order.push_back(i);
        auto less = [&](std::uint32_t a, std::uint32_t b) { return s.key_of(fields[a]) < s.key_of(fields[b]); };
        if (n <= 16) {
            // A record's few members: insertion sort, stable and without a buffer.
            for (std::size_t i = 1; i < n; ++i) {
                const std::uint32_t v = order[i];
                std::size_t j = i;
                for (; j > 0 && less(v, order[j - 1]); --j) order[j] = order[j - 1];
                order[j] = v;
            }
        } else {
            // Both sorts have to be stable: equal keys then keep their written order, and the loop
            // below can keep the last.
            std::stable_sort(order.begin(), order.end(), less);
        }
        const std::size_t end = out_.size();
        s.scratch.assign(out_, frame.body_at, end - frame.body_at);
        out_.resize(frame.body_at);
        bool first = true;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t i = order[k];
            // A repeated key: its last value stands, as in a tree.
            if (k + 1 < n && s.key_of(fields[i]) == s.key_of(fields[order[k + 1]])) continue;
            const std::size_t from = fields[i].text_at - frame.body_at;
            // A member ends one before its successor's start, which leaves out the comma. With
            // {"b":1,"a":2 in an otherwise empty output, body_at is 1 and the members start at 1
            // and 7, so b spans 0 to 5 of scratch and a spans 6 to 11.
            const std::size_t to = (i + 1 < n ? fields[i + 1].text_at - 1 : end) - frame.body_at;
            if (!first) out_ += ',';
            first = false;
            out_.append(s.scratch, from, to - from);
        }
    }
    // Drops this object's keys before its fields, since the cut position is read from the first
    // field. The enclosing objects' entries lie below both cuts.
    if (n > 0) s.keys.resize(fields[0].key_at);
    s.fields.resize(frame.fields_from);
    close('}');
}
template <>
void SortedTextWriter::begin_array() { open('['); }
template <>
void SortedTextWriter::end_array() { close(']'); }
// A tree's own text is in key order already.
template <>
void SortedTextWriter::value(const Value& v) {
    // The inner writer has its own first_, so the comma that separates this value from the
    // previous one must come from here.
    comma();
    TextWriter w(out_);
    w.value(v);
}
template <>
bool SortedTextWriter::takes_text() const {
    return false;
}
template <>
void SortedTextWriter::text(std::string_view) {}

template class SinkWriter<SortedTextSink>;

}  // namespace velmora::json
