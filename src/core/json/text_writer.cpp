#include <charconv>

#include "core/json/codec.hpp"
#include "core/json/format.hpp"

namespace velmora::json {

DecodeError::DecodeError(ErrorCategory category, std::string message, std::string log_message)
    : Error(message), category_(category), bare_(std::move(message)), log_bare_(std::move(log_message)) {
    if (!log_bare_.empty()) set_log_message(log_bare_);
}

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
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}
}  // namespace

void TextSink::comma() {
    if (first_) first_ = false;
    else out_ += ',';
}

template <>
void TextWriter::null() {
    comma();
    out_ += "null";
}
template <>
void TextWriter::boolean(bool v) {
    comma();
    out_ += v ? "true" : "false";
}
template <>
void TextWriter::int64(std::int64_t v) {
    comma();
    append_int(out_, v);
}
template <>
void TextWriter::uint64(std::uint64_t v) {
    comma();
    append_int(out_, v);
}
template <>
void TextWriter::float64(double v) {
    comma();
    format::append_double(out_, v);
}
template <>
void TextWriter::float32(float v) {
    comma();
    format::append_float(out_, v);
}
template <>
void TextWriter::string(std::string_view v) {
    comma();
    format::append_quoted(out_, v);
}
template <>
void TextWriter::begin_object() {
    comma();
    out_ += '{';
    first_ = true;
}
template <>
void TextWriter::key(std::string_view k) {
    comma();
    format::append_quoted(out_, k);
    out_ += ':';
    first_ = true;  // the value that follows takes no comma
}
template <>
void TextWriter::end_object() {
    out_ += '}';
    first_ = false;
}
template <>
void TextWriter::begin_array() {
    comma();
    out_ += '[';
    first_ = true;
}
template <>
void TextWriter::end_array() {
    out_ += ']';
    first_ = false;
}

template <>
bool TextWriter::takes_text() const {
    return true;
}
template <>
void TextWriter::text(std::string_view json) {
    comma();
    out_ += json;
}

template class SinkWriter<TextSink>;

}  // namespace velmora::json
