// Small helpers that absorb the ways vendors shape the same JSON differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace velmora::kiln_core::json_utils {

using json::Value;

// Blank text gives {}; otherwise exactly one JSON value (throws json::DecodeError).
Value parse_tool_arguments(std::string_view text);
// A string's contents unquoted; any other value as compact JSON.
std::string value_to_json_string(const Value& v);
// Compact JSON text of the value.
std::string serialize_json_value(const Value& v);
// Shallow merge of two objects (b's members replace a's); otherwise a unchanged.
Value merge(Value a, Value b);

// Field readers and writers of the wire records.
namespace stringified_json {
void serialize(json::Writer& w, const Value& v);       // null as "{}", else its text in a string
void deserialize(json::Reader& r, Value& out);         // a string holding JSON (blank: {})
void deserialize_maybe_stringified(json::Reader& r, Value& out);  // that, or the value itself
}  // namespace stringified_json

// null reads as T's default; anything else by T's own reader.
template <class T>
void null_or_default(json::Reader& r, T& out) {
    if (r.read_null()) {
        out = T{};
        return;
    }
    json::read(r, out);
}
// null: none; a string: its text; any other value: its compact JSON text.
void deserialize_json_string_or_value(json::Reader& r, std::optional<std::string>& out);

// 0 string, 1 object, 2 array, 3 anything else (helpers of string_or_vec).
int kind_of(const Value& v);
[[noreturn]] void fail_string_or_vec(const Value& v);

// A string, an object, an array of T, or null (empty). `from_text` makes T's text part.
template <class T, class FromText>
void string_or_vec(json::Reader& r, std::vector<T>& out, FromText&& from_text) {
    Value v;
    r.read_value(v);
    out.clear();
    if (v.is_null()) return;
    const int kind = kind_of(v);
    if (kind == 0) {
        out.push_back(from_text(value_to_json_string(v)));
        return;
    }
    if (kind == 3) fail_string_or_vec(v);
    json::TreeReader tr(v);
    if (kind == 1) {
        json::read(tr, out.emplace_back());
    } else {
        json::read(tr, out);
    }
}

}  // namespace velmora::kiln_core::json_utils
