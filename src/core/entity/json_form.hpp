// The JSON form of entity rows, derived from the declaration: keys in column
// order, every field written (absent values as null), and the read rules of
// each field from its options. Include it where an entity's codec is
// instantiated (with core/json/codec_impl.hpp); callers use json::to_text etc.
#pragma once

#include <nlohmann/json.hpp>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"

static_assert(!velmora::json::detail::has_custom_write<std::string> &&
              !velmora::json::detail::has_custom_write<std::int64_t> &&
              !velmora::json::detail::has_custom_write<bool> &&
              velmora::json::detail::has_custom_write<nlohmann::json>);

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
