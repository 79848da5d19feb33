// Encryption of secret values at rest: text columns through the text cipher,
// JSON columns as one encrypted JSON string (EncryptField).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>


namespace velmora::entity {

// Whether a text has the cipher's "enc1:" form.
bool is_stored_form(std::string_view text);

// JSON null stays; a string already in stored form stays when it decrypts under
// the current key; any other value becomes the encrypted text of its compact JSON.
void encrypt_field(nlohmann::json& value);
// Only a string in stored form changes: it is decrypted and parsed back.
// Throws Error "failed to deserialize decrypted field" when the plaintext is not JSON.
void decrypt_field(nlohmann::json& value);

}  // namespace velmora::entity
