// BaseTarget's secret handling, derived from the fields marked Secret.
#pragma once

#include <nlohmann/json.hpp>

#include "core/crypto_util.hpp"
#include "core/entity/encrypt_field.hpp"
#include "core/entity/entity.hpp"
#include "core/entity/term_base.hpp"

namespace velmora::entity {

namespace detail {
inline void encrypt_value(std::string& v) { v = crypto_util::encrypt_text(v); }
inline void decrypt_value(std::string& v) { v = crypto_util::decrypt_text(v); }
inline void encrypt_value(nlohmann::json& v) { encrypt_field(v); }
inline void decrypt_value(nlohmann::json& v) { decrypt_field(v); }
template <class T>
void encrypt_value(std::optional<T>& v) {
    if (v) encrypt_value(*v);
}
template <class T>
void decrypt_value(std::optional<T>& v) {
    if (v) decrypt_value(*v);
}

// The assistant's copy: secret texts empty, optional secrets absent, and the
// password removed from a JSON terminal base.
inline void hide_value(std::string& v) { v.clear(); }
// A JSON secret column that is not optional is a terminal base.
inline void hide_value(nlohmann::json& v) { hide_base_password(v); }
template <class T>
void hide_value(std::optional<T>& v) {
    v.reset();
}
}  // namespace detail

// Puts each secret value into its stored ("enc1:") form, in place.
template <Entity M>
void encrypt_sensitive(M& row) {
    for_each_field<M>([&](auto d, auto I) {
        if constexpr (opts_of<M, decltype(I)::value>.secret) detail::encrypt_value(row.*d.pointer);
    });
}

// Turns each secret value back into plain form, in place. Throws Error when a
// stored value does not decrypt.
template <Entity M>
void decrypt_sensitive(M& row) {
    for_each_field<M>([&](auto d, auto I) {
        if constexpr (opts_of<M, decltype(I)::value>.secret) detail::decrypt_value(row.*d.pointer);
    });
}

// The copy of a row that the assistant may see.
template <Entity M>
M for_ai(M row) {
    for_each_field<M>([&](auto d, auto I) {
        if constexpr (opts_of<M, decltype(I)::value>.secret) detail::hide_value(row.*d.pointer);
    });
    return row;
}

}  // namespace velmora::entity
