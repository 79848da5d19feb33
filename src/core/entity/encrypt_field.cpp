#include "core/entity/encrypt_field.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto_util.hpp"
#include "core/error.hpp"

namespace velmora::entity {

bool is_stored_form(std::string_view text) {
    return text.size() > crypto_util::kPrefix.size() && text.starts_with(crypto_util::kPrefix);
}

void encrypt_field(nlohmann::json& value) {
    if (value.is_null()) return;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // The cipher leaves a stored-form text alone only when it decrypts under the current key.
        if (is_stored_form(s) && crypto_util::encrypt_text(s) == s) return;
    }
    value = crypto_util::encrypt_text(value.dump());
}

void decrypt_field(nlohmann::json& value) {
    if (!value.is_string() || !is_stored_form(value.get_ref<const std::string&>())) return;
    auto plain = crypto_util::decrypt_text(value.get_ref<const std::string&>());
    auto parsed = nlohmann::json::parse(plain, nullptr, false);
    if (parsed.is_discarded()) throw Error("failed to deserialize decrypted field");
    value = std::move(parsed);
}

}  // namespace velmora::entity
