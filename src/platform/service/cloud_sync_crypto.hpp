// The sealed form of the cloud copy: keys derived from the sync password
// (Argon2id), blobs sealed with AES-256-GCM as base64 text, the password check
// record stored beside the lists, and the decoding of a list into row objects.
// Nothing here keeps state between calls but the caller's SyncKeyCache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace velmora::cloud_sync {

inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kHeaderLen = 1 + kSaltLen + kNonceLen;
inline constexpr std::uint8_t kPayloadVersion = 1;
// Record kind of the check record; a list's kind is its sync type.
inline constexpr std::uint8_t kVerifyKind = 0;
// Marks a correctly opened check record: 21 ASCII bytes.
inline constexpr std::string_view kVerifyMagic = "velmora-cloud-sync-v1";
static_assert(kVerifyMagic.size() == 21);

using Salt = std::array<std::uint8_t, kSaltLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;
using Rows = std::vector<nlohmann::json>;

// The 64 bytes of a derivation; the cipher key is the first 32. Wiped when dropped.
class SyncKey {
public:
    static constexpr std::size_t kLen = 64;
    static constexpr std::size_t kCipherLen = 32;

    SyncKey() = default;
    SyncKey(const SyncKey& other) = default;
    SyncKey& operator=(const SyncKey& other);
    ~SyncKey();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<const std::uint8_t, kCipherLen> cipher() const { return std::span(bytes_).first<kCipherLen>(); }
    std::span<const std::uint8_t, kLen> bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, kLen> bytes_{};
};

struct SyncEnvelope {
    Salt salt{};
    Nonce nonce{};
    std::vector<std::uint8_t> sealed;  // ciphertext, then the tag
};

// At most one (salt, key) pair, owned by one prepare or apply run.
struct SyncKeyCache {
    std::optional<Salt> salt;
    SyncKey key;
};

// Argon2id v0x13, 65536 KiB, 3 passes, 1 lane, 64 bytes; the library's
// message on failure. Runs on the calling thread.
SyncKey derive_key(std::string_view password, const Salt& salt);
// The same on the blocking pool, never more than two at a time in the process.
boost::asio::awaitable<SyncKey> derive_key_pooled(std::string password, Salt salt);
// Derivations made by this process so far.
std::uint64_t derivation_count();

// A fresh salt from the system's random source.
Salt new_salt();

// version 1 | salt | fresh nonce | ciphertext and tag, as base64; the
// associated data is (1, kind). "encrypt failed".
std::string encrypt(std::span<const std::uint8_t, SyncKey::kCipherLen> key, const Salt& salt, std::uint8_t kind,
                    std::string_view plain);
// "decrypt failed" for any fault, a wrong key or kind above all.
std::string decrypt(std::span<const std::uint8_t, SyncKey::kCipherLen> key, std::uint8_t kind, const Nonce& nonce,
                    std::span<const std::uint8_t> sealed);

// Strict base64, then "invalid cloud sync payload" under 45 bytes and
// "unsupported cloud sync payload version" for a first byte other than 1.
SyncEnvelope parse_envelope(std::string_view blob);

// Opens a list blob of `kind` into its row objects, deriving only for a salt
// the cache does not hold.
boost::asio::awaitable<Rows> decode_list(std::string password, std::uint8_t kind, std::string blob,
                                         SyncKeyCache& cache);

// The check record of `version`, sealed under the key and salt.
std::string encode_verify(const SyncKey& key, const Salt& salt, std::string_view version);
// The cloud version of a check record, none for the bare-magic form; 40036
// for a record this password does not open or that is not a check record.
boost::asio::awaitable<std::optional<std::string>> decode_verify(std::string password, std::string blob);

// "cloud sync payload must be array", "cloud sync item must be object".
Rows expect_objects(nlohmann::json value);
// The row's "id" text, or the three "cloud sync item ... id" errors.
std::string object_id(const nlohmann::json& row);

}  // namespace velmora::cloud_sync
