// The codec of records and enums declared with core/json/record.hpp. Include
// it only in .cpp files: a record's own .cpp instantiates its codec once,
//   VELMORA_JSON_IMPL(velmora::ReqGroupSet);   // at global scope
// and generic records (QueryPage<T>) are instantiated where they are used.
#pragma once

#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/record.hpp"

namespace velmora::json {

// How an absent key (or a missing trailing array element) reads.
enum class Presence : std::uint8_t {
    Required,     // "missing field" / "invalid length"
    Optional,     // none in an object, "invalid length" in an array
    Default,      // the default record's value
    NullDefault,  // as Default; null reads as the type's default too
};

struct MemberInfo {
    const char* name;
    bool optional;       // std::optional
    bool record;         // a record that can be flattened
    const void* nested;  // its RecordTable when `record`
};

// The keys of one record, built once from its members and options.
class RecordTable {
public:
    struct Member {
        std::string key;
        Presence presence;
        bool omit_none;
        bool omit_empty;
        bool flatten;
    };
    // One key of the object form; flattened records contribute their own keys.
    struct Field {
        std::string key;
        Presence presence;
        std::uint16_t member;  // index among the record's members
        std::int32_t sub;      // key index in the flattened member's table, or -1
    };

    RecordTable(const char* name, const std::vector<MemberInfo>& members, const Options& options);

    std::string expecting;      // "struct Name"
    std::string seq_expecting;  // "struct Name with N elements"
    bool seq_ok;                // no flattened member
    std::vector<Member> members;
    std::vector<Field> fields;

    // Index of the field with exactly this key, or -1.
    int find(std::string_view key) const;

private:
    std::vector<std::pair<std::string_view, int>> sorted_;  // key -> field, for lookup
};

using FieldReader = void (*)(Reader& r, void* record, std::size_t field);
// Reads a record of `table` in object or array form; `read_field` reads the
// value of one field into `record`.
void read_record(Reader& r, const RecordTable& table, void* record, FieldReader read_field);

struct EnumTable {
    std::string expecting;          // "enum Name"
    const char* repr;               // "i16"
    bool as_string;
    std::vector<std::string> names;  // styled
    std::vector<std::string_view> name_views;
    std::vector<std::int64_t> values;
    EnumTable(const char* name, const char* repr, std::vector<const char*> enumerators,
              std::vector<std::int64_t> values, const EnumOptions& options);
    // The serde_repr text for a number outside the enumerators.
    [[noreturn]] void unknown_value(std::int64_t v) const;
    int index_of(std::int64_t v) const;
};

namespace detail {

template <class T>
concept described_record = boost::describe::has_describe_members<T>::value;
template <class T>
concept described_enum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_any_access>;

template <class T>
Options options_of() {
    Options o;
    if constexpr (requires { velmora_json_options(o, static_cast<const T*>(nullptr)); }) {
        velmora_json_options(o, static_cast<const T*>(nullptr));
    }
    return o;
}

template <class T>
bool empty_value(const T& v) {
    if constexpr (is_optional<T>::value) return !v.has_value();
    else if constexpr (requires { v.empty(); }) return v.empty();
    else return false;
}

}  // namespace detail

template <class T>
struct RecordCodec {
    using Members = detail::members_of<T>;

    static const RecordTable& table() {
        static const RecordTable t = [] {
            std::vector<MemberInfo> infos;
            boost::mp11::mp_for_each<Members>([&](auto d) {
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
                MemberInfo info{d.name, detail::is_optional<M>::value, false, nullptr};
                if constexpr (detail::described_record<M>) {
                    info.record = true;
                    info.nested = &RecordCodec<M>::table();
                }
                infos.push_back(info);
            });
            return RecordTable(velmora_json_name(static_cast<const T*>(nullptr)), infos, detail::options_of<T>());
        }();
        return t;
    }

    // The record's keys and values, without braces (for flattening).
    static void write_fields(Writer& w, const T& v) {
        const RecordTable& t = table();
        std::size_t i = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) {
            const auto& m = t.members[i++];
            const auto& value = v.*d.pointer;
            using M = std::remove_cvref_t<decltype(value)>;
            if constexpr (detail::described_record<M>) {
                if (m.flatten) {
                    RecordCodec<M>::write_fields(w, value);
                    return;
                }
            }
            if ((m.omit_none || m.omit_empty) && detail::empty_value(value)) return;
            w.key(m.key);
            json::write(w, value);
        });
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        write_fields(w, v);
        w.end_object();
    }

    // Reads the value of key `field` (an index into table().fields).
    static void read_field(Reader& r, T& v, std::size_t field) {
        const RecordTable::Field& f = table().fields[field];
        boost::mp11::mp_with_index<boost::mp11::mp_size<Members>::value>(f.member, [&](auto I) {
            using D = boost::mp11::mp_at_c<Members, I>;
            auto& value = v.*D::pointer;
            using M = std::remove_cvref_t<decltype(value)>;
            if constexpr (detail::described_record<M>) {
                if (f.sub >= 0) {
                    RecordCodec<M>::read_field(r, value, static_cast<std::size_t>(f.sub));
                    return;
                }
            }
            if (f.presence == Presence::NullDefault && r.read_null()) {
                value = M{};
                return;
            }
            json::read(r, value);
        });
    }

    static void read(Reader& r, T& v) {
        read_record(r, table(), &v, [](Reader& rd, void* rec, std::size_t field) {
            read_field(rd, *static_cast<T*>(rec), field);
        });
    }
};

template <class T>
struct EnumCodec {
    using U = std::underlying_type_t<T>;

    static const EnumTable& table() {
        static const EnumTable t = [] {
            std::vector<const char*> names;
            std::vector<std::int64_t> values;
            boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto d) {
                names.push_back(d.name);
                values.push_back(static_cast<std::int64_t>(static_cast<U>(d.value)));
            });
            EnumOptions o;
            if constexpr (requires { velmora_json_enum_options(o, static_cast<const T*>(nullptr)); }) {
                velmora_json_enum_options(o, static_cast<const T*>(nullptr));
            }
            return EnumTable(velmora_json_name(static_cast<const T*>(nullptr)), detail::int_name<U>(),
                             std::move(names), std::move(values), o);
        }();
        return t;
    }

    static void write(Writer& w, const T& v) {
        const EnumTable& t = table();
        const auto n = static_cast<U>(v);
        const int i = t.as_string ? t.index_of(static_cast<std::int64_t>(n)) : -1;
        if (i >= 0) w.string(t.names[static_cast<std::size_t>(i)]);
        else json::write(w, n);
    }

    static void read(Reader& r, T& v) {
        const EnumTable& t = table();
        if (t.as_string) {
            v = static_cast<T>(static_cast<U>(t.values[r.read_variant(t.name_views)]));
            return;
        }
        U n{};
        json::read(r, n);
        if (t.index_of(static_cast<std::int64_t>(n)) < 0) t.unknown_value(static_cast<std::int64_t>(n));
        v = static_cast<T>(n);
    }
};

template <class T>
void Codec<T>::write(Writer& w, const T& v) {
    if constexpr (detail::described_record<T>) RecordCodec<T>::write(w, v);
    else if constexpr (detail::described_enum<T>) EnumCodec<T>::write(w, v);
    else static_assert(detail::described_record<T>, "no JSON form: declare it with VELMORA_JSON");
}

template <class T>
void Codec<T>::read(Reader& r, T& v) {
    if constexpr (detail::described_record<T>) RecordCodec<T>::read(r, v);
    else if constexpr (detail::described_enum<T>) EnumCodec<T>::read(r, v);
    else static_assert(detail::described_record<T>, "no JSON form: declare it with VELMORA_JSON");
}

}  // namespace velmora::json

// Instantiates the codec of a record or enum in its .cpp, at global scope
// with the qualified name: VELMORA_JSON_IMPL(velmora::device::Model);
#define VELMORA_JSON_IMPL(Type) template struct ::velmora::json::Codec<Type>
