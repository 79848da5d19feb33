// Declaring the JSON form of a record or an enum, once, next to its type.
//
//   struct ReqGroupSet { std::string group_id; std::string device_id; };
//   VELMORA_JSON(ReqGroupSet, (group_id, device_id))
//
//   struct RespAgentStatus { RespAgentBase head; std::string stage;
//                            std::optional<std::uint64_t> attempt; };
//   VELMORA_JSON(RespAgentStatus, (head, stage, attempt))
//   VELMORA_JSON_OPTIONS(RespAgentStatus, o) {
//       o.camel_case().flatten("head").omit_none({"attempt"});
//   }
//
//   enum class ConfirmMode : std::int16_t { Manual, Auto, Silent };
//   VELMORA_JSON_ENUM(ConfirmMode, Manual, Auto, Silent)   // written as 0, 1, 2
//
// Fields are written in declaration order. Reading (object or array form):
// a std::optional field that is absent reads as none in an object (but ends an
// array early with "invalid length"); every other field is required unless
// marked `defaults`, which keeps the value of a default-constructed record
// (member initialisers) in both forms. The record's .cpp instantiates the
// codec with VELMORA_JSON_IMPL(Type) (core/json/codec_impl.hpp).
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"

namespace velmora::json {

// How member names become keys.
enum class KeyStyle { AsDeclared, CamelCase };
// How enumerator names become texts (for enums written as strings).
enum class NameStyle { AsDeclared, Lower, SnakeCase, CamelCase };

// The options of one record. Member names are the C++ names; a name that the
// record does not declare is a fatal error when the record is first used.
class Options {
public:
    Options& camel_case() { style_ = KeyStyle::CamelCase; return *this; }
    Options& rename(std::string_view member, std::string_view key) {
        renames_.emplace_back(member, key);
        return *this;
    }
    // Absent optional values are left out of the object instead of written as null.
    Options& omit_none(std::initializer_list<std::string_view> members) { return add(omit_none_, members); }
    // Empty lists (and texts) are left out of the object.
    Options& omit_empty(std::initializer_list<std::string_view> members) { return add(omit_empty_, members); }
    // Absent keys (or array elements) keep the record's default value.
    Options& defaults(std::initializer_list<std::string_view> members) { return add(defaults_, members); }
    Options& defaults_all() { all_default_ = true; return *this; }
    // Null, or an absent key, reads as the default value of the field's type.
    Options& null_default(std::initializer_list<std::string_view> members) { return add(null_default_, members); }
    // The member is a record whose keys sit in this record's own object.
    Options& flatten(std::string_view member) { flatten_.emplace_back(member); return *this; }

private:
    friend class RecordTable;
    Options& add(std::vector<std::string>& to, std::initializer_list<std::string_view> members) {
        for (auto m : members) to.emplace_back(m);
        return *this;
    }
    KeyStyle style_ = KeyStyle::AsDeclared;
    std::vector<std::pair<std::string, std::string>> renames_;
    std::vector<std::string> omit_none_, omit_empty_, defaults_, null_default_, flatten_;
    bool all_default_ = false;
};

class EnumOptions {
public:
    // Written as its (styled) name; by default an enum is written as its number.
    EnumOptions& as_string(NameStyle style = NameStyle::AsDeclared) {
        as_string_ = true;
        style_ = style;
        return *this;
    }
    EnumOptions& rename(std::string_view enumerator, std::string_view text) {
        renames_.emplace_back(enumerator, text);
        return *this;
    }

private:
    friend struct EnumTable;
    bool as_string_ = false;
    NameStyle style_ = NameStyle::AsDeclared;
    std::vector<std::pair<std::string, std::string>> renames_;
};

}  // namespace velmora::json

// Declares the fields of a record (at namespace scope, beside the type).
#define VELMORA_JSON(Type, Members)                                               \
    BOOST_DESCRIBE_STRUCT(Type, (), Members)                                      \
    inline constexpr const char* velmora_json_name(const Type*) { return #Type; }

// The same inside a class template's body (public members only).
#define VELMORA_JSON_CLASS(Type, Members)                                         \
    BOOST_DESCRIBE_CLASS(Type, (), Members, (), ())                               \
    friend constexpr const char* velmora_json_name(const Type*) { return #Type; }

// Options of a record: VELMORA_JSON_OPTIONS(Type, o) { o.camel_case(); }
#define VELMORA_JSON_OPTIONS(Type, o) \
    inline void velmora_json_options(::velmora::json::Options& o, const Type*)

// Declares the enumerators of an enum; written as numbers unless its options
// say otherwise.
#define VELMORA_JSON_ENUM(Type, ...)                                              \
    BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__)                                        \
    inline constexpr const char* velmora_json_name(const Type*) { return #Type; }

#define VELMORA_JSON_ENUM_OPTIONS(Type, o) \
    inline void velmora_json_enum_options(::velmora::json::EnumOptions& o, const Type*)
