// One declaration per table: the row record with its fields, described once.
//
//   VELMORA_ENTITY(Model, "device",
//       (std::string, id)
//       (std::string, name)
//       (std::optional<std::string>, profile)
//       (nlohmann::json, base, Secret)
//       (std::int64_t, job_heartbeat_at, DbDefault("0")))
//
// gives the struct, its Boost.Describe member list and the per-field options,
// from which the table, the bound statements, the row forms and the encryption
// of secret columns are derived. `id` (text) must come first.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/seq/variadic_seq_to_seq.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/tuple/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>


namespace velmora::entity {

// How a JSON form reads a field whose key is absent or null.
enum class JsonRule : std::uint8_t {
    Auto,         // optional: none; `id`: as NullDefault; anything else: required
    Default,      // absent: the field's initial value; null: a type error
    NullDefault,  // absent or null: the field's initial value
    Required,     // absent: "missing field"
};

struct FieldOpts {
    bool secret = false;               // stored encrypted; hidden from the assistant
    bool memory = false;               // kept in memory only, never a column
    const char* db_default = nullptr;  // DEFAULT of the column, as the migrations add it
    JsonRule json = JsonRule::Auto;
    bool has_init = false;             // the field starts at `init` instead of zero
    std::int64_t init = 0;
    bool omit_none = false;            // JSON form: no key at all when absent
};
constexpr FieldOpts operator|(FieldOpts a, FieldOpts b) {
    return {a.secret || b.secret,
            a.memory || b.memory,
            b.db_default ? b.db_default : a.db_default,
            b.json != JsonRule::Auto ? b.json : a.json,
            a.has_init || b.has_init,
            b.has_init ? b.init : a.init,
            a.omit_none || b.omit_none};
}
inline constexpr FieldOpts Secret{.secret = true};
inline constexpr FieldOpts Memory{.memory = true};
constexpr FieldOpts DbDefault(const char* sql) { return {.db_default = sql}; }
// Absent from a JSON form: the initial value (zero, empty, or Init's).
inline constexpr FieldOpts Missing{.json = JsonRule::Default};
// Absent or null in a JSON form: the initial value.
inline constexpr FieldOpts NullDefault{.json = JsonRule::NullDefault};
inline constexpr FieldOpts Required{.json = JsonRule::Required};
// A record carried beside the row (never a column), written only when present.
inline constexpr FieldOpts Attached{.memory = true, .omit_none = true};
// The value of a fresh row, and of an absent key read as Missing.
constexpr FieldOpts Init(std::int64_t v) { return {.has_init = true, .init = v}; }

template <class T>
constexpr T initial(FieldOpts o) {
    if constexpr (std::is_integral_v<T>) {
        if (o.has_init) return static_cast<T>(o.init);
    }
    return T{};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class M>
using fields_of = boost::describe::describe_members<M, boost::describe::mod_public>;

template <class M>
concept Entity = requires {
    { M::table } -> std::convertible_to<std::string_view>;
    M::field_opts;
} && boost::describe::has_describe_members<M>::value;

template <class M>
inline constexpr std::size_t field_count = boost::mp11::mp_size<fields_of<M>>::value;

// Calls f(descriptor, index) for each field in declaration order; the index is
// a compile-time constant, so `field_opts<M, I>` can steer `if constexpr`.
template <class M, class F>
constexpr void for_each_field(F&& f) {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<field_count<M>>>([&](auto I) {
        f(boost::mp11::mp_at_c<fields_of<M>, decltype(I)::value>{}, I);
    });
}

template <class M, std::size_t I>
inline constexpr FieldOpts opts_of = M::field_opts[I];

template <class M>
constexpr bool has_secret() {
    for (auto& o : M::field_opts)
        if (o.secret) return true;
    return false;
}

// BaseTarget: the row id. An empty id means the row has none yet.
template <Entity M>
std::optional<std::string> get_id(const M& row) {
    if (row.id.empty()) return std::nullopt;
    return row.id;
}
template <Entity M>
void set_id(M& row, std::string id) {
    row.id = std::move(id);
}

// Fills the JSON options of an entity from its field options (json_form.hpp).
template <class M, class O>
void json_options(O& o);

}  // namespace velmora::entity

#define VELMORA_FIELD_TYPE(f) BOOST_PP_TUPLE_ELEM(0, f)
#define VELMORA_FIELD_NAME(f) BOOST_PP_TUPLE_ELEM(1, f)
#define VELMORA_FIELD_OPTS_2(f) ::velmora::entity::FieldOpts{}
#define VELMORA_FIELD_OPTS_3(f) BOOST_PP_TUPLE_ELEM(2, f)
#define VELMORA_FIELD_OPTS(f) BOOST_PP_CAT(VELMORA_FIELD_OPTS_, BOOST_PP_TUPLE_SIZE(f))(f)
#define VELMORA_FIELD_MEMBER(r, data, f) \
    VELMORA_FIELD_TYPE(f) VELMORA_FIELD_NAME(f) = ::velmora::entity::initial<VELMORA_FIELD_TYPE(f)>(VELMORA_FIELD_OPTS(f));
#define VELMORA_FIELD_OPT(r, data, f) VELMORA_FIELD_OPTS(f),
#define VELMORA_FIELD_DESC(r, C, f) BOOST_DESCRIBE_MEMBER_IMPL(C, VELMORA_FIELD_NAME(f))

// Boost.Describe's struct macro stops at 52 members and the settings row has
// more, so the descriptor list is built here with the preprocessor library.
#define VELMORA_ENTITY_I(Name, table_name, seq)                                                               \
    struct Name {                                                                                            \
        static constexpr std::string_view table = table_name;                                                \
        BOOST_PP_SEQ_FOR_EACH(VELMORA_FIELD_MEMBER, _, seq)                                                  \
        static constexpr ::velmora::entity::FieldOpts field_opts[] = {BOOST_PP_SEQ_FOR_EACH(VELMORA_FIELD_OPT, _, seq)}; \
        bool operator==(const Name&) const = default;                                                        \
    };                                                                                                       \
    BOOST_DESCRIBE_BASES(Name)                                                                               \
    inline auto boost_public_member_descriptor_fn(Name**) {                                                  \
        return ::boost::describe::detail::member_descriptor_fn_impl<::boost::describe::mod_public>(         \
            0 BOOST_PP_SEQ_FOR_EACH(VELMORA_FIELD_DESC, Name, seq));                                         \
    }                                                                                                        \
    BOOST_DESCRIBE_PROTECTED_MEMBERS(Name)                                                                   \
    BOOST_DESCRIBE_PRIVATE_MEMBERS(Name)                                                                     \
    /* The JSON form: keys in column order, rules from the field options (core/entity/json_form.hpp). */     \
    inline constexpr const char* velmora_json_name(const Name*) { return "Model"; }                          \
    template <class O>                                                                                       \
    void velmora_json_options(O& o, const Name*) {                                                           \
        ::velmora::entity::json_options<Name>(o);                                                            \
    }                                                                                                        \
    static_assert(std::is_same_v<decltype(Name::id), std::string>, "an entity's first field is its text id")

#define VELMORA_ENTITY(Name, table_name, fields) VELMORA_ENTITY_I(Name, table_name, BOOST_PP_VARIADIC_SEQ_TO_SEQ(fields))
