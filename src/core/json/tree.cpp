// Tree forms: `Value`, the writer that builds one and the reader that reads
// records back from one (as serde_json reads its own Value).
#include <nlohmann/json.hpp>

#include "core/json/reader_detail.hpp"

namespace velmora::json {

using nlohmann::json;

namespace {

// Feeds the tree to any Writer as a sequence of calls, recursing once per nesting level. Object
// members go out in the tree's own key order, and kinds without a JSON form, such as binary,
// become null.
void write_tree(Writer& w, const json& j) {
    switch (j.type()) {
        case json::value_t::object:
            w.begin_object();
            for (const auto& [k, v] : j.items()) {
                w.key(k);
                write_tree(w, v);
            }
            w.end_object();
            return;
        case json::value_t::array:
            w.begin_array();
            for (const auto& v : j) write_tree(w, v);
            w.end_array();
            return;
        case json::value_t::string: w.string(j.get_ref<const std::string&>()); return;
        case json::value_t::boolean: w.boolean(j.get<bool>()); return;
        case json::value_t::number_integer: w.int64(j.get<std::int64_t>()); return;
        case json::value_t::number_unsigned: w.uint64(j.get<std::uint64_t>()); return;
        case json::value_t::number_float: w.float64(j.get<double>()); return;
        default: w.null(); return;
    }
}

// One shared null that lives until the program ends, so that the const raw() can return a
// reference even when a Value holds no tree.
const json& null_tree() {
    static const json n;
    return n;
}

}  // namespace

template <>
void TextWriter::value(const Value& v) {
    write_tree(*this, v.raw());
}

// ---- Value

Value::Value() noexcept = default;
// A null tree is not stored: an empty tree_ stands for null, which spares an allocation.
Value::Value(const json& tree) {
    if (!tree.is_null()) tree_ = std::make_unique<json>(tree);
}
Value::Value(json&& tree) {
    if (!tree.is_null()) tree_ = std::make_unique<json>(std::move(tree));
}
Value::Value(const Value& other) {
    if (other.tree_) tree_ = std::make_unique<json>(*other.tree_);
}
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) {
    // The copy is complete before the old tree is released, so if copying throws, this value keeps
    // what it had.
    if (this != &other) tree_ = other.tree_ ? std::make_unique<json>(*other.tree_) : nullptr;
    return *this;
}
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

Value Value::parse(std::string_view text) {
    Value v;
    TextReader r(text);
    r.run([&] { r.read_value(v); });
    return v;
}

// Null has two forms: no tree at all, or a tree holding null, which the non-const raw() creates
// for a caller to fill in.
bool Value::is_null() const noexcept { return !tree_ || tree_->is_null(); }

json& Value::raw() {
    if (!tree_) tree_ = std::make_unique<json>();
    return *tree_;
}

const json& Value::raw() const { return tree_ ? *tree_ : null_tree(); }

std::string Value::dump() const {
    std::string out;
    TextWriter w(out);
    write_tree(w, raw());
    return out;
}

// Compares through raw(), so both forms of null are equal.
bool operator==(const Value& a, const Value& b) { return a.raw() == b.raw(); }

std::string dump_with_member(const Value& object, std::string_view key, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1024);
    TextWriter w(out);
    w.begin_object();
    bool placed = false;
    for (const auto& [k, v] : object.raw().items()) {
        // The new member goes in front of the first larger key, which keeps the output in key
        // order without copying the tree. Adding "b" to {"a":1,"c":2} places it when "c" is
        // reached; if no key is larger, or the object is empty, the code after the loop appends
        // it. The text is written as given, not parsed.
        if (!placed && std::string_view(k) > key) {
            w.key(key);
            w.text(text);
            placed = true;
        }
        w.key(k);
        write_tree(w, v);
    }
    if (!placed) {
        w.key(key);
        w.text(text);
    }
    w.end_object();
    return out;
}

// ---- TreeWriter

struct TreeSink::State {
    json root;
    // Containers still being filled, outermost first, each owned by root. The pointers stay valid
    // because a new element goes only into the innermost one, so an array that reallocates moves
    // its finished children and no open container.
    std::vector<json*> open;
    // One key is enough for all levels: put uses it to pick the slot before a nested object can
    // overwrite it.
    std::string key;

    json* put(json&& v) {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = open.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        // A repeated key finds its existing slot, so the last value stands.
        json& slot = (*top)[key];
        slot = std::move(v);
        return &slot;
    }
};

TreeSink::TreeSink() : s_(std::make_unique<State>()) {}
TreeSink::~TreeSink() = default;
template <>
void TreeWriter::null() { s_->put(nullptr); }
template <>
void TreeWriter::boolean(bool v) { s_->put(v); }
// Non-negative integers are unsigned, as in a tree read from text.
template <>
void TreeWriter::int64(std::int64_t v) {
    if (v >= 0) s_->put(static_cast<std::uint64_t>(v));
    else s_->put(v);
}
template <>
void TreeWriter::uint64(std::uint64_t v) { s_->put(v); }
template <>
void TreeWriter::float64(double v) { s_->put(std::isfinite(v) ? json(v) : json(nullptr)); }
template <>
void TreeWriter::float32(float v) { float64(static_cast<double>(v)); }
template <>
void TreeWriter::string(std::string_view v) { s_->put(std::string(v)); }
template <>
void TreeWriter::begin_object() { s_->open.push_back(s_->put(json::object())); }
template <>
void TreeWriter::key(std::string_view k) { s_->key.assign(k); }
template <>
void TreeWriter::end_object() { s_->open.pop_back(); }
template <>
void TreeWriter::begin_array() { s_->open.push_back(s_->put(json::array())); }
template <>
void TreeWriter::end_array() { s_->open.pop_back(); }
template <>
void TreeWriter::value(const Value& v) { s_->put(json(v.raw())); }
Value TreeSink::take() { return Value(std::move(s_->root)); }

template <>
bool TreeWriter::takes_text() const {
    return false;
}
template <>
void TreeWriter::text(std::string_view) {}

template class SinkWriter<TreeSink>;

// ---- TreeReader

struct TreeSource::State {
    // An object is walked with `it` and an array with `index`; the other member goes unused.
    struct Frame {
        const json* node;
        json::const_iterator it;
        std::size_t index = 0;
    };
    const json* cur;
    std::vector<Frame> frames;
};

namespace {

bool is_number(const json& j) { return j.is_number(); }

// Non-negative integers go into u however the tree stores them, so a signed 5 and an unsigned 5
// read alike; only negatives such as -3 are marked I64.
TextReader::Number number_of(const json& j) {
    TextReader::Number n;
    if (j.is_number_float()) {
        n.kind = TextReader::Number::F64;
        n.f = j.get<double>();
    } else if (j.is_number_unsigned()) {
        n.u = j.get<std::uint64_t>();
    } else if (j.get<std::int64_t>() >= 0) {
        n.u = static_cast<std::uint64_t>(j.get<std::int64_t>());
    } else {
        n.kind = TextReader::Number::I64;
        n.i = j.get<std::int64_t>();
    }
    return n;
}

std::string unexpected(const json& j) {
    switch (j.type()) {
        case json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return detail::unexpected_number(number_of(j));
        case json::value_t::string: return detail::unexpected_string(j.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "null";
    }
}

TextReader::Number number_or_fail(const json& j, const char* expected) {
    if (!is_number(j)) detail::invalid_type(unexpected(j), expected);
    return number_of(j);
}

}  // namespace

// Keeps a pointer into the tree and no copy, so the Value must outlive the reader and not be
// changed while it is read.
TreeSource::TreeSource(const Value& root) : s_(std::make_unique<State>()) { s_->cur = &root.raw(); }
TreeSource::~TreeSource() = default;

template <>
void TreeReader::read_string(std::string& out) {
    if (!s_->cur->is_string()) detail::invalid_type(unexpected(*s_->cur), "a string");
    out = s_->cur->get_ref<const std::string&>();
}

template <>
bool TreeReader::read_bool() {
    if (!s_->cur->is_boolean()) detail::invalid_type(unexpected(*s_->cur), "a boolean");
    return s_->cur->get<bool>();
}

template <>
std::int64_t TreeReader::read_signed(std::int64_t lo, std::int64_t hi, const char* expected) {
    return detail::check_signed(number_or_fail(*s_->cur, expected), lo, hi, expected);
}

template <>
std::uint64_t TreeReader::read_unsigned(std::uint64_t hi, const char* expected) {
    return detail::check_unsigned(number_or_fail(*s_->cur, expected), hi, expected);
}

template <>
double TreeReader::read_float(const char* expected) { return detail::to_float(number_or_fail(*s_->cur, expected)); }

template <>
bool TreeReader::read_null() { return s_->cur->is_null(); }

template <>
void TreeReader::read_unit() {
    if (!s_->cur->is_null()) detail::invalid_type(unexpected(*s_->cur), "unit");
}

template <>
void TreeReader::read_value(Value& out) { out = Value(*s_->cur); }

// The text is generated anew from the subtree, so it is compact and in key order whatever the
// source looked like.
template <>
void TreeReader::read_text(std::string& out) { out = Value(*s_->cur).dump(); }

// Nothing to do: the step that selected this value has already moved its frame past it.
template <>
void TreeReader::skip() {}

template <>
std::size_t TreeReader::read_variant(const std::vector<std::string_view>& names) {
    const json& j = *s_->cur;
    if (j.is_string()) return detail::variant_index(j.get_ref<const std::string&>(), names);
    if (!j.is_object()) detail::invalid_type(unexpected(j), "string or map");
    // This check must precede the use of begin(), which an empty object could not supply.
    // {"A":null} then selects the same variant as the string "A", while any other payload is
    // refused.
    if (j.size() != 1) Reader::fail("invalid value: map, expected map with a single key");
    const std::size_t index = detail::variant_index(j.begin().key(), names);
    if (!j.begin().value().is_null()) detail::invalid_type(unexpected(j.begin().value()), "unit");
    return index;
}

template <>
Reader::Form TreeReader::begin(std::string_view expecting, bool map_ok, bool seq_ok) {
    const json& j = *s_->cur;
    if (j.is_object() && map_ok) {
        s_->frames.push_back({&j, j.begin()});
        return Form::Map;
    }
    if (j.is_array() && seq_ok) {
        // The iterator is only a filler here, as next_element goes by index. A frame is pushed
        // only once the form is accepted.
        s_->frames.push_back({&j, j.end()});
        return Form::Seq;
    }
    detail::invalid_type(unexpected(j), expecting);
}

// Does not advance: value_of_key does, so each key must be followed by that call, or the same key
// comes back.
template <>
bool TreeReader::next_key(std::string& key) {
    auto& f = s_->frames.back();
    if (f.it == f.node->end()) return false;
    key = f.it.key();
    return true;
}

template <>
void TreeReader::value_of_key(std::string_view) {
    auto& f = s_->frames.back();
    // Reads the iterator without an end check, relying on next_key having just returned true.
    s_->cur = &f.it.value();
    ++f.it;
}

template <>
bool TreeReader::next_element(std::size_t) {
    auto& f = s_->frames.back();
    if (f.index >= f.node->size()) return false;
    s_->cur = &(*f.node)[f.index++];
    return true;
}

template <>
void TreeReader::leave() {}

template <>
void TreeReader::end(Form form) {
    // Copied, since a reference to the frame would dangle after the pop.
    const auto f = s_->frames.back();
    s_->frames.pop_back();
    // Elements left over are an error: stopping after 2 of 3 reports "invalid length 3". Maps are
    // not checked for remaining members.
    if (form == Form::Seq && f.index < f.node->size()) {
        Reader::fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
    }
}

// A tree has no positions and no paths to record.
template <>
void TreeReader::failed(DecodeError&, bool) {}

template <>
void TreeReader::abandon(Form, DecodeError&) {}

template class SourceReader<TreeSource>;

}  // namespace velmora::json
