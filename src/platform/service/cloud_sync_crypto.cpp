/*
 * Derives keys from passwords with Argon2id and seals texts with AES-256-GCM into base64 payloads,
 * then reads them back. A payload holds a version byte, salt, nonce, ciphertext and tag, in that
 * order. Reading splits it, derives the key from the password and the payload's own salt,
 * decrypts, and checks the JSON inside. Coroutine callers derive on the blocking pool, where a
 * small set of slots bounds the memory in use; list decoding can skip the derivation through the
 * caller's cache.
 */
#include "platform/service/cloud_sync_crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/api/result_model.hpp"
#include "core/base64_util.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace velmora::cloud_sync {

namespace {

// Memory, passes and lanes all enter the derived key: change one, and the same password and salt
// no longer open existing payloads.
constexpr std::uint32_t kMemoryKiB = 65536;
constexpr std::uint32_t kPasses = 3;
constexpr std::uint32_t kLanes = 1;
// Two derivations at 64 MiB each keep the pooled work to 128 MiB at a time.
constexpr int kPooledDerivations = 2;

// Counts successful derivations. It orders no other data, so relaxed access is enough.
std::atomic<std::uint64_t> derivations{0};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once and kept for the process. A failed fetch leaves null, which encrypt and decrypt
// test before use.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

const unsigned char* uc(const void* p) { return static_cast<const unsigned char*>(p); }

// Slots of the derivations on the blocking pool: each holds 64 MiB.
class DeriveSlots {
public:
    using Chan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // Holds one slot and gives it back when destroyed, also when an exception unwinds. Copying is
    // barred because a copy would give the same slot back twice.
    class Slot {
    public:
        explicit Slot(DeriveSlots* owner) : owner_(owner) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { channel_put(owner_->chan_, boost::system::error_code{}); }

    private:
        DeriveSlots* owner_;
    };

    // A message in the channel stands for a free slot, so it starts full. Taking a slot receives a
    // message, and releasing it sends one back.
    DeriveSlots() : chan_(runtime::io().get_executor(), kPooledDerivations) {
        for (int i = 0; i < kPooledDerivations; ++i) chan_.try_send(boost::system::error_code{});
    }

    boost::asio::awaitable<std::unique_ptr<Slot>> take() {
        // A free slot is taken at once; only when both are in use does the coroutine suspend until
        // one returns.
        if (!chan_.try_receive([](boost::system::error_code) {})) co_await chan_.async_receive(boost::asio::use_awaitable);
        co_return std::make_unique<Slot>(this);
    }

private:
    Chan chan_;
};

DeriveSlots& derive_slots() {
    static DeriveSlots slots;
    return slots;
}

}  // namespace

SyncKey& SyncKey::operator=(const SyncKey& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
}

// Each copy of a key wipes its own bytes. A plain memset could be dropped by the optimizer, as the
// memory is not read again.
SyncKey::~SyncKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Blocks the calling thread for the whole derivation and takes no slot; coroutines use
// derive_key_pooled instead.
SyncKey derive_key(std::string_view password, const Salt& salt) {
    SyncKey key;
    int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                               key.data(), SyncKey::kLen);
    if (rc != ARGON2_OK) throw Error(argon2_error_message(rc));
    derivations.fetch_add(1, std::memory_order_relaxed);
    return key;
}

// Password and salt come by value so that they live in this frame while the pool thread reads
// them. The slot is held until the frame ends.
boost::asio::awaitable<SyncKey> derive_key_pooled(std::string password, Salt salt) {
    auto slot = co_await derive_slots().take();
    SyncKey key = co_await runtime::blocking([&] { return derive_key(password, salt); });
    OPENSSL_cleanse(password.data(), password.size());
    co_return key;
}

std::uint64_t derivation_count() { return derivations.load(std::memory_order_relaxed); }

Salt new_salt() {
    Salt salt{};
    // Anything but 1 means no random bytes were delivered; throwing keeps the zero-filled salt
    // from being used.
    if (RAND_bytes(salt.data(), salt.size()) != 1) throw Error("system random source failed");
    return salt;
}

// The salt is only stored here, not used for the cipher: it must be the one the key was derived
// from, or the reader will derive another key.
std::string encrypt(std::span<const std::uint8_t, SyncKey::kCipherLen> key, const Salt& salt, std::uint8_t kind,
                    std::string_view plain) {
    // GCM ciphertext is as long as its plain text, so the size is known beforehand. An empty text
    // gives just header and tag.
    std::vector<std::uint8_t> out(kHeaderLen + plain.size() + kTagLen);
    out[0] = kPayloadVersion;
    std::copy(salt.begin(), salt.end(), out.begin() + 1);
    std::uint8_t* nonce = out.data() + 1 + kSaltLen;
    std::uint8_t* body = out.data() + kHeaderLen;
    // Authenticated but not encrypted. The kind is not stored in the payload, so the reader has to
    // supply the same one or the tag check fails.
    const std::uint8_t aad[2] = {kPayloadVersion, kind};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    // The order matters: a fresh nonce first, since repeating one under the same key breaks GCM;
    // then the extra data, the text, and the tag, which exists only after the final step.
    const bool ok = ctx && aes_256_gcm() && RAND_bytes(nonce, kNonceLen) == 1 &&
                    EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), body, &len, uc(plain.data()), static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + plain.size()) == 1;
    if (!ok) throw Error("encrypt failed");
    return base64_util::encode(out);
}

std::string decrypt(std::span<const std::uint8_t, SyncKey::kCipherLen> key, std::uint8_t kind, const Nonce& nonce,
                    std::span<const std::uint8_t> sealed) {
    // Without this check the subtraction below would wrap to a huge length. Exactly one tag's
    // length is allowed and stands for an empty text.
    if (sealed.size() < kTagLen) throw Error("decrypt failed");
    const std::size_t n = sealed.size() - kTagLen;
    std::string plain(n, '\0');
    const std::uint8_t aad[2] = {kPayloadVersion, kind};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    // The expected tag is set before the final step, because that step does the comparison.
    const bool ok =
        ctx && aes_256_gcm() && EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data(), static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                            const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
    if (!ok) {
        // The text was written out before the tag was checked, so on a mismatch it is wiped, not
        // returned.
        OPENSSL_cleanse(plain.data(), plain.size());
        throw Error("decrypt failed");
    }
    return plain;
}

SyncEnvelope parse_envelope(std::string_view blob) {
    auto raw = base64_util::decode(blob);
    // Guards the fixed offsets copied below. The shortest accepted payload is a header and a tag.
    if (raw.size() < kHeaderLen + kTagLen) throw Error("invalid cloud sync payload");
    if (raw[0] != kPayloadVersion) throw Error("unsupported cloud sync payload version");
    SyncEnvelope env;
    std::copy_n(raw.begin() + 1, kSaltLen, env.salt.begin());
    std::copy_n(raw.begin() + 1 + kSaltLen, kNonceLen, env.nonce.begin());
    // The tag stays at the end of the sealed bytes; decrypt splits it off.
    env.sealed.assign(raw.begin() + kHeaderLen, raw.end());
    return env;
}

boost::asio::awaitable<Rows> decode_list(std::string password, std::uint8_t kind, std::string blob,
                                         SyncKeyCache& cache) {
    auto env = parse_envelope(blob);
    // Only the salt is compared, so a cache belongs to one password. Lists sealed with the same
    // salt then share a single derivation.
    if (!cache.salt || *cache.salt != env.salt) {
        // The cache keeps its entry when the derivation fails.
        SyncKey key = co_await derive_key_pooled(std::move(password), env.salt);
        cache.key = key;
        cache.salt = env.salt;
    }
    std::string plain = decrypt(cache.key.cipher(), kind, env.nonce, env.sealed);
    auto value = json::Value::parse(plain);
    co_return expect_objects(std::move(value.raw()));
}

std::string encode_verify(const SyncKey& key, const Salt& salt, std::string_view version) {
    nlohmann::ordered_json record;
    record["magic"] = kVerifyMagic;
    record["version"] = version;
    return encrypt(key.cipher(), salt, kVerifyKind, record.dump());
}

// Gives the version stored in the record, or none when the decrypted text is the bare magic
// string.
boost::asio::awaitable<std::optional<std::string>> decode_verify(std::string password, std::string blob) {
    auto env = parse_envelope(blob);
    SyncKey key = co_await derive_key_pooled(std::move(password), env.salt);
    std::string plain;
    // Only a failed decryption is reported as a wrong password here; a malformed payload or a
    // failed derivation keeps its own error.
    try {
        plain = decrypt(key.cipher(), kVerifyKind, env.nonce, env.sealed);
    } catch (const Error&) {
        throw to_error(ResultCode::SyncPasswordWrong);
    }
    // With exceptions off, text that is not JSON gives a discarded value, which is no object and
    // falls through to the plain comparison below.
    auto record = nlohmann::json::parse(plain, nullptr, false);
    if (record.is_object()) {
        auto magic = record.find("magic");
        auto version = record.find("version");
        if (magic != record.end() && magic->is_string() && version != record.end() && version->is_string()) {
            if (magic->get_ref<const std::string&>() != kVerifyMagic) throw to_error(ResultCode::SyncPasswordWrong);
            co_return version->get<std::string>();
        }
    }
    if (plain == kVerifyMagic) co_return std::nullopt;
    throw to_error(ResultCode::SyncPasswordWrong);
}

// One item that is not an object refuses the whole list. An empty array gives no rows, while null
// is an error.
Rows expect_objects(nlohmann::json value) {
    if (!value.is_array()) throw Error("cloud sync payload must be array");
    Rows rows;
    rows.reserve(value.size());
    for (auto& item : value) {
        if (!item.is_object()) throw Error("cloud sync item must be object");
        rows.push_back(std::move(item));
    }
    return rows;
}

std::string object_id(const nlohmann::json& row) { return service_base_sync::object_string(row, "id"); }

}  // namespace velmora::cloud_sync
