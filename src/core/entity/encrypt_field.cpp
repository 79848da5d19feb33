#include "core/entity/encrypt_field.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"

#if __has_include("core/crypto_util.hpp")
#include "core/crypto_util.hpp"
#define VELMORA_HAVE_CRYPTO 1
#endif

namespace velmora::entity {

namespace {
constexpr std::string_view kPrefix = "enc1:";
}

bool is_stored_form(std::string_view text) { return text.size() > kPrefix.size() && text.starts_with(kPrefix); }

#ifdef VELMORA_HAVE_CRYPTO
std::string encrypt_text(std::string_view plain) { return crypto_util::encrypt_text(plain); }
std::string decrypt_text(std::string_view stored) { return crypto_util::decrypt_text(stored); }
#else
std::string encrypt_text(std::string_view) { throw Error("field encryption is not available"); }
std::string decrypt_text(std::string_view stored) {
    if (!is_stored_form(stored)) return std::string(stored);
    throw Error("field encryption is not available");
}
#endif

void encrypt_field(nlohmann::json& value) {
    if (value.is_null()) return;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // The cipher leaves a stored-form text alone only when it decrypts under the current key.
        if (is_stored_form(s) && encrypt_text(s) == s) return;
    }
    value = encrypt_text(value.dump());
}

void decrypt_field(nlohmann::json& value) {
    if (!value.is_string() || !is_stored_form(value.get_ref<const std::string&>())) return;
    auto plain = decrypt_text(value.get_ref<const std::string&>());
    auto parsed = nlohmann::json::parse(plain, nullptr, false);
    if (parsed.is_discarded()) throw Error("failed to deserialize decrypted field");
    value = std::move(parsed);
}

}  // namespace velmora::entity
