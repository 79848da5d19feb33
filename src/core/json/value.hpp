// An untyped JSON value ("any JSON value" fields, tree forms of records).
// Objects keep their keys in ascending byte order, so text written from a
// value lists them sorted. The tree itself is an nlohmann::json, kept behind
// a pointer so that this header stays light; code that edits the tree
// includes <nlohmann/json.hpp> and works on `raw()`.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velmora::json {

class Value {
public:
    Value() noexcept;  // null
    Value(const nlohmann::json& tree);
    Value(nlohmann::json&& tree);
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    // Reads one JSON text (only white space may follow); throws `DecodeError`.
    static Value parse(std::string_view text);

    bool is_null() const noexcept;
    // The tree; a null value has one created on first use.
    nlohmann::json& raw();
    const nlohmann::json& raw() const;
    // Compact text, keys of every object in ascending byte order.
    std::string dump() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::unique_ptr<nlohmann::json> tree_;  // empty means null
};

// The compact text of `object` (an object without `key`) with the member
// `key` whose value is the JSON text `text`, in its place in key order.
std::string dump_with_member(const Value& object, std::string_view key, std::string_view text);

}  // namespace velmora::json
