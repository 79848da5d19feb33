/*
 * Reads and writes JSON that may arrive either as a value or as text inside a string. Both
 * stringified readers take the decoded string through parse_tool_arguments, where blank text
 * becomes an empty object, and pass a decode failure on through the outer reader. The functions
 * keep no state between calls.
 */
#include "kiln/core/json_utils.hpp"

#include <nlohmann/json.hpp>

#include "core/json/reader_detail.hpp"
#include "kiln/core/completion/json_walk.hpp"

namespace velmora::kiln_core::json_utils {
namespace {

// Unicode white space, as a blank argument text may hold it.
bool blank(std::string_view s) {
    // Walks the UTF-8 bytes by whole sequences; the first one that is not white space ends the
    // scan, and empty text counts as blank.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) { ++i; continue; }
        auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
        static const std::string_view kSpaces[] = {
            "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
            "\xe2\x81\x9f", "\xe3\x80\x80"};
        bool found = false;
        for (auto sp : kSpaces) {
            if (at(sp)) { i += sp.size(); found = true; break; }
        }
        // U+2000..U+200A
        if (!found && i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            static_cast<unsigned char>(s[i + 2]) <= 0x8a) {
            i += 3;
            found = true;
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

Value parse_tool_arguments(std::string_view text) {
    if (blank(text)) return Value(nlohmann::json::object());
    return Value::parse(text);
}

std::string value_to_json_string(const Value& v) {
    // The string "5" and the number 5 therefore give the same text.
    if (v.raw().is_string()) return v.raw().get<std::string>();
    return v.dump();
}

std::string serialize_json_value(const Value& v) { return v.dump(); }

Value merge(Value a, Value b) {
    if (!a.raw().is_object() || !b.raw().is_object()) return a;
    // `b` is this function's own copy, so its members can be moved out; {"x":1,"y":2} with {"y":3}
    // gives {"x":1,"y":3}.
    for (auto& [k, x] : b.raw().items()) a.raw()[k] = std::move(x);
    return a;
}

namespace stringified_json {
void serialize(json::Writer& w, const Value& v) {
    // Null is written as an empty object's text, so reading it back gives {} and not null.
    if (v.is_null()) w.string("{}");
    else w.string(v.dump());
}

void deserialize(json::Reader& r, Value& out) {
    std::string s;
    r.read_string(s);
    try {
        out = parse_tool_arguments(s);
    } catch (const json::DecodeError& e) {
        json::Reader::fail(e.what());
    }
}

void deserialize_maybe_stringified(json::Reader& r, Value& out) {
    Value v;
    r.read_value(v);
    // A bare null is kept as null here, while a blank string becomes {}.
    if (!v.raw().is_string()) {
        out = std::move(v);
        return;
    }
    try {
        out = parse_tool_arguments(v.raw().get_ref<const std::string&>());
    } catch (const json::DecodeError& e) {
        json::Reader::fail(e.what());
    }
}
}  // namespace stringified_json

void deserialize_json_string_or_value(json::Reader& r, std::optional<std::string>& out) {
    Value v;
    r.read_value(v);
    if (v.is_null()) out.reset();
    else out = value_to_json_string(v);
}

int kind_of(const Value& v) {
    const auto& j = v.raw();
    if (j.is_string()) return 0;
    if (j.is_object()) return 1;
    if (j.is_array()) return 2;
    return 3;
}

void fail_string_or_vec(const Value& v) {
    json::detail::invalid_type(walk::unexpected(v), "a string, sequence, or null");
}

}  // namespace velmora::kiln_core::json_utils
