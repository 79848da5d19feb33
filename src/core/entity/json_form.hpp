// The JSON form of entity rows, derived from the declaration: keys in column
// order, every field written (absent values as null), and the read rules of
// each field from its options. Include it where an entity's codec is
// instantiated (with core/json/codec_impl.hpp); callers use json::to_text etc.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"

namespace velmora::json {
// A JSON column is written as the value it holds and reads any JSON value.
void write_json_column(Writer& w, const nlohmann::json& v);
// Only for the JSON type itself: a plain parameter would also take every
// string, number and flag written where this header is seen (the writer's
// namespace finds it), each turned into a JSON tree first.
template <std::same_as<nlohmann::json> J>
void json_write(Writer& w, const J& v) {
    write_json_column(w, v);
}
void json_read(Reader& r, nlohmann::json& v);
static_assert(!detail::has_custom_write<std::string> && !detail::has_custom_write<std::int64_t> &&
              !detail::has_custom_write<bool> && detail::has_custom_write<nlohmann::json>);
}  // namespace velmora::json

namespace velmora::entity {

template <class M, class O>
void json_options(O& o) {
    for_each_field<M>([&](auto d, auto I) {
        constexpr FieldOpts opts = opts_of<M, decltype(I)::value>;
        using T = std::remove_cvref_t<decltype(std::declval<M&>().*d.pointer)>;
        JsonRule rule = opts.json;
        if (rule == JsonRule::Auto) {
            if (std::string_view(d.name) == "id") rule = JsonRule::NullDefault;
            else if (!is_optional_v<T>) rule = JsonRule::Required;
        }
        if (rule == JsonRule::Default) o.defaults({d.name});
        else if (rule == JsonRule::NullDefault) o.null_default({d.name});
        if (opts.omit_none) o.omit_none({d.name});
    });
}

}  // namespace velmora::entity
