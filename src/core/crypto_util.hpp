// Field encryption of stored secrets under the master key.
//
// A stored secret is "enc1:" + base64(nonce[12] | ciphertext | tag[16]),
// AES-256-GCM without associated data; the empty text stays empty.
// Failures throw `velmora::Error`; none ends a thread or the process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {
class KeyStore;
}

namespace velmora::crypto_util {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPrefix = "enc1:";

// The encrypted form of the text. A text already in the "enc1:" form is kept
// as it is only when it decrypts under the current key.
std::string encrypt_text(std::string_view text);

// The plaintext of an "enc1:" text; any other text comes back unchanged.
// A value that fails authentication sets the broken-key flag.
std::string decrypt_text(std::string_view text);

// True once a decryption failed in this process (never cleared).
bool key_broken();

// The master key from the key store, created there when absent. A stored key
// that cannot be read or decoded is an error and is never replaced, and no key
// is created while the database holds encrypted values (they need the lost one).
Key load_or_create_key();

// Where the master key is kept (the key file), for messages.
std::string key_location();

// The key as 8 groups of 8 upper-case hex digits joined by "-".
std::string export_phrase();

// Stores the key of a recovery phrase. When stored data exists, the phrase
// must decrypt it (see `set_stored_value_probe`), else it is refused and the
// current key stays. On success the process encrypts under the new key.
void import_phrase(std::string_view phrase);

// Uses `store` for the master key from now on and forgets the cached key
// (the default store is `master.key` in the data directory).
void set_key_store(std::shared_ptr<KeyStore> store);

// Returns one stored "enc1:" value, or nothing when no encrypted value is stored.
using StoredValueProbe = std::function<std::optional<std::string>()>;
void set_stored_value_probe(StoredValueProbe probe);

}  // namespace velmora::crypto_util
