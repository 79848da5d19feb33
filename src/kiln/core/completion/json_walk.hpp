// Reading hand-written JSON forms with the codec's reader: plain records in
// object or positional form, and tagged values whose tag may come after the
// other keys. Include only in .cpp files.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/json/reader_detail.hpp"

namespace velmora::kiln_core::walk {

using json::Reader;
using json::Value;

// The keys of one record in declaration order. Positional arrays must hold at
// least `min_elements` and at most `keys.size()` elements.
struct Shape {
    std::string expecting;      // "struct Text"
    std::string seq_expecting;  // "struct Text with 2 elements"
    std::vector<std::string_view> keys;
    std::vector<bool> required;  // per key, in the object form
    std::size_t min_elements;

    int find(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return static_cast<int>(i);
        }
        return -1;
    }
};

// Entries of an object read before its tag was known.
using Buffered = std::vector<std::pair<std::string, Value>>;

// The rest of an object whose reading has begun: first the buffered entries,
// then the keys still to come. `read_field(i, reader)` reads key i's value.
template <class F>
void object_fields(Reader& r, const Shape& s, Buffered& buffered, std::vector<bool>& seen, F&& read_field) {
    auto take = [&](const std::string& key) -> int {
        const int i = s.find(key);
        if (i < 0) return -1;
        if (seen[static_cast<std::size_t>(i)]) Reader::fail("duplicate field `" + key + "`");
        seen[static_cast<std::size_t>(i)] = true;
        return i;
    };
    for (auto& [key, value] : buffered) {
        const int i = take(key);
        if (i < 0) continue;
        json::TreeReader tr(value);
        read_field(static_cast<std::size_t>(i), static_cast<Reader&>(tr));
    }
    std::string key;
    while (r.next_key(key)) {
        const int i = take(key);
        r.value_of_key(key);
        json::detail::entry(r, [&] {
            if (i < 0) r.skip();
            else read_field(static_cast<std::size_t>(i), r);
        });
    }
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
        if (!seen[i] && s.required[i]) Reader::fail("missing field `" + std::string(s.keys[i]) + "`");
    }
}

// The rest of a positional array, fields from element `first` on.
template <class F>
void seq_fields(Reader& r, const Shape& s, std::size_t first, F&& read_field) {
    const std::size_t n = s.keys.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.next_element(first + i)) {
            if (i < s.min_elements) Reader::fail("invalid length " + std::to_string(i) + ", expected " + s.seq_expecting);
            return;
        }
        json::detail::entry(r, [&] { read_field(i, r); });
    }
    if (r.next_element(first + n)) Reader::fail("invalid length " + std::to_string(n + 1) + ", expected " + s.seq_expecting);
}

// A record in object or positional form.
template <class F>
void record(Reader& r, const Shape& s, F&& read_field) {
    const Reader::Form form = r.begin(s.expecting, true, true);
    json::detail::compound(r, form, [&] {
        if (form == Reader::Form::Seq) {
            seq_fields(r, s, 0, read_field);
            return;
        }
        Buffered none;
        std::vector<bool> seen(s.keys.size());
        object_fields(r, s, none, seen, read_field);
    });
}

// How serde names an unexpected value in "invalid type" errors.
std::string unexpected(const Value& v);

// Readers of vendor records held as JSON trees, failing with the codec's texts.
namespace tree {
[[noreturn]] inline void fail(std::string m) { throw json::DecodeError(json::ErrorCategory::Data, std::move(m)); }
[[noreturn]] inline void invalid(const nlohmann::json& j, std::string_view expected) {
    fail("invalid type: " + unexpected(Value(j)) + ", expected " + std::string(expected));
}
inline const nlohmann::json& need(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end()) fail(std::string("missing field `") + k + "`");
    return *it;
}
inline std::string str(const nlohmann::json& j) {
    if (!j.is_string()) invalid(j, "a string");
    return j.get<std::string>();
}
inline std::optional<std::string> opt_str(const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return std::nullopt;
    return str(*it);
}
}  // namespace tree

// Reads a tag given as a name (or, with `numbers`, as the alternative's index).
std::size_t tag_index(Reader& r, const std::vector<std::string_view>& names, bool numbers);

// A value tagged by `tag_key` inside its object (or first in its array).
// `alternative(index, reader, form, buffered, seen_tag)` reads the rest.
template <class F>
void tagged(Reader& r, const std::string& expecting, std::string_view tag_key,
            const std::vector<std::string_view>& names, bool numbers, F&& alternative) {
    const Reader::Form form = r.begin(expecting, true, true);
    json::detail::compound(r, form, [&] {
        if (form == Reader::Form::Seq) {
            if (!r.next_element(0)) Reader::fail("invalid length 0, expected tuple of 2 elements");
            std::size_t index = 0;
            json::detail::entry(r, [&] { index = tag_index(r, names, numbers); });
            Buffered none;
            alternative(index, form, none);
            return;
        }
        Buffered buffered;
        std::string key;
        while (r.next_key(key)) {
            if (key == tag_key) {
                std::size_t index = 0;
                r.value_of_key(key);
                json::detail::entry(r, [&] { index = tag_index(r, names, numbers); });
                alternative(index, form, buffered);
                return;
            }
            r.value_of_key(key);
            json::detail::entry(r, [&] {
                Value v;
                r.read_value(v);
                buffered.emplace_back(key, std::move(v));
            });
        }
        Reader::fail("missing field `" + std::string(tag_key) + "`");
    });
}

// The fields of a tagged alternative, after its tag: the tag key is known so
// a second one is a duplicate.
template <class F>
void alternative_fields(Reader& r, Reader::Form form, Buffered& buffered, const Shape& s,
                        std::string_view tag_key, F&& read_field) {
    if (form == Reader::Form::Seq) {
        seq_fields(r, s, 1, read_field);
        return;
    }
    // The tag key joins the shape so that a repeated tag is refused.
    Shape with_tag = s;
    with_tag.keys.push_back(tag_key);
    with_tag.required.push_back(false);
    std::vector<bool> seen(with_tag.keys.size());
    seen.back() = true;
    object_fields(r, with_tag, buffered, seen, [&](std::size_t i, Reader& rd) { read_field(i, rd); });
}

// `additional_params` of a text or media part: null or {} give none.
template <class P>
void optional_params(Reader& r, std::optional<P>& out) {
    Value v;
    r.read_value(v);
    auto t = P::try_from_value(std::move(v));
    if (t.rejected) Reader::fail("`additional_params` must be a JSON object (or null)");
    out = std::move(t.params);
}

}  // namespace velmora::kiln_core::walk
