/*
 * Encrypts and decrypts stored text under one 32-byte master key, and loads, creates, exports and
 * replaces that key. Both text functions take the key from `current_key`, which uses a cached
 * pointer and on a miss goes to the key store under the state's mutex. `open` reports a bad value
 * as a Fault, which `decrypt_text` turns into an exception. An imported phrase is tried on a
 * stored sample, when there is one, before it replaces the key in the store and then in the cache.
 */
#include "core/crypto_util.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base64_util.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/hash_util.hpp"
#include "core/key_store.hpp"
#include "core/utf8_util.hpp"

namespace velmora::crypto_util {
namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Two hex digits for each of the key's 32 bytes.
constexpr std::size_t kPhraseDigits = 64;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once: an implicit fetch on every init is costly in OpenSSL 3.
const EVP_CIPHER* aes_256_gcm() {
    // The initialiser runs once even when threads race here. A failed fetch is not repeated: the
    // null stays and each later call throws.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher) throw Error("AES-256-GCM is not available");
    return cipher;
}

CipherCtx new_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw Error("cannot allocate cipher context");
    return ctx;
}

const unsigned char* uc(const void* p) { return static_cast<const unsigned char*>(p); }

// Builds nonce, ciphertext and tag in one buffer: 5 bytes of text take 12 + 5 + 16 = 33. The nonce
// is drawn afresh on each call because GCM must not see one twice under the same key, so equal
// texts give different results.
std::string seal(const Key& key, std::string_view plain) {
    std::vector<std::uint8_t> out(kNonceLen + plain.size() + kTagLen);
    auto ctx = new_ctx();
    int len = 0;
    // The order matters: the nonce must be filled before the init reads it, and the tag exists
    // only after the final step. The first failure skips the rest.
    const bool ok = RAND_bytes(out.data(), kNonceLen) == 1 &&
                    EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), out.data(), nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len, uc(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                                        out.data() + kNonceLen + plain.size()) == 1;
    if (!ok) throw Error("field encryption failed");
    return std::string(kPrefix) + base64_util::encode(out);
}

// Why a value did not open. `auth` stands for a failed tag check, as a wrong key gives, and for a
// value too short to hold a tag.
enum class Fault { none, decode, length, auth, utf8 };

struct Opened {
    Fault fault = Fault::none;
    std::string plain;   // the plaintext when no fault
    std::string detail;  // the decoder's or converter's error
};

// Decrypts the part after the prefix. Never throws for a bad value.
Opened open(const Key& key, std::string_view body) {
    Opened r;
    std::vector<std::uint8_t> raw;
    try {
        raw = base64_util::decode(body);
    } catch (const Error& e) {
        r.fault = Fault::decode;
        r.detail = e.message();
        return r;
    }
    // The tag check below rejects a value too short to hold the tag.
    if (raw.size() < kNonceLen + 1) {
        r.fault = Fault::length;
        return r;
    }
    // At least 13 bytes are here, so this cannot wrap. 33 bytes give `sealed` 21 and `text_len` 5;
    // 20 bytes give `sealed` 8, from which subtracting the tag would wrap, hence the test first.
    const std::size_t sealed = raw.size() - kNonceLen;
    if (sealed < kTagLen) {
        r.fault = Fault::auth;
        return r;
    }
    const std::size_t text_len = sealed - kTagLen;
    std::uint8_t* tag = raw.data() + kNonceLen + text_len;
    r.plain.resize(text_len);
    auto ctx = new_ctx();
    int len = 0;
    // The tag has to be set before the final step, which compares it. Until that step returns 1
    // the bytes in `r.plain` are unproven, so a failure wipes them.
    const bool ok = EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), raw.data(), nullptr) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(r.plain.data()), &len,
                                      raw.data() + kNonceLen, static_cast<int>(text_len)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(r.plain.data()) + len, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(r.plain.data(), r.plain.size());
        r.plain.clear();
        r.fault = Fault::auth;
        return r;
    }
    // Reached only after the tag matched, so this fault means the key was right but the content is
    // not text.
    if (const auto bad = utf8_util::first_invalid(r.plain); bad != std::string::npos) {
        r.fault = Fault::utf8;
        r.detail = fmt::format("invalid UTF-8 sequence at byte {}", bad);
        r.plain.clear();
    }
    return r;
}

Key decode_key(const std::string& secret, const std::string& location) {
    std::vector<std::uint8_t> raw;
    try {
        raw = base64_util::decode(secret);
    } catch (const Error& e) {
        throw Error("failed to decode master key", Error(fmt::format("{} in {}", e.message(), location)));
    }
    if (raw.size() != Key{}.size()) {
        const auto n = raw.size();
        OPENSSL_cleanse(raw.data(), raw.size());
        throw Error("master key length is not 32 bytes", Error(fmt::format("{} holds {} bytes", location, n)));
    }
    Key key;
    std::copy(raw.begin(), raw.end(), key.begin());
    // A plain memset just before the vector is freed could be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

// An absent key and a failed read must stay apart: on an empty result `load_or_create` may make a
// new key, while an exception stops it, so an unreadable key is not replaced.
std::optional<std::string> read_secret(KeyStore& store) {
    try {
        return store.read();
    } catch (const std::exception& e) {
        throw Error("failed to read master key", e);
    }
}

// One stored "enc1:" value, when the database holds any. Call under the mutex.
std::optional<std::string> stored_sample(const StoredValueProbe& probe) {
    if (!probe) return std::nullopt;
    try {
        auto sample = probe();
        if (sample && sample->starts_with(kPrefix)) return sample;
        return std::nullopt;
    } catch (const std::exception& e) {
        throw Error("failed to look for stored encrypted values", e);
    }
}

Key load_or_create(KeyStore& store, const StoredValueProbe& probe) {
    auto secret = read_secret(store);
    if (!secret) {
        // A new key could never decrypt what the lost one encrypted, and it
        // would hide the loss until every stored secret failed.
        if (stored_sample(probe)) {
            throw Error("failed to read master key",
                        Error(store.location() +
                              " is missing while the database holds encrypted values; restore that file or "
                              "import the recovery phrase"));
        }
        Key fresh;
        if (RAND_bytes(fresh.data(), fresh.size()) != 1) throw Error("system random source failed");
        bool created;
        try {
            created = store.create(base64_util::encode(fresh));
        } catch (const std::exception& e) {
            throw Error("failed to write master key to system credential store", e);
        }
        // Only a true result makes `fresh` the key. Otherwise it is dropped, since values
        // encrypted under it could not be read with the stored one.
        if (created) return fresh;
        // Another writer stored a key first: that one is the key.
        secret = read_secret(store);
        if (!secret) throw Error("failed to read master key", Error(store.location() + " vanished after creation"));
    }
    return decode_key(*secret, store.location());
}

// A null `key` means it is not loaded yet: `set_key_store` returns it to null, while
// `import_phrase` fills it directly.
struct State {
    std::mutex mutex;  // guards store, probe and the building of the cached key
    std::shared_ptr<KeyStore> store;
    StoredValueProbe probe;
    std::atomic<std::shared_ptr<const Key>> key;  // built on first use, read lock-free
    // Set when `decrypt_text` gets no key or a value fails authentication; an import does not
    // reset it.
    std::atomic<bool> broken{false};
};

State& state() {
    static State s;
    return s;
}

// The store in use; the default one is opened on first need. Call under the mutex.
KeyStore& store_locked(State& s) {
    // When opening fails the pointer stays null, so the next call tries again.
    if (!s.store) {
        try {
            s.store = std::make_shared<FileKeyStore>(data_dir::from_env());
        } catch (const std::exception& e) {
            throw Error("failed to open system credential store", e);
        }
    }
    return *s.store;
}

std::shared_ptr<const Key> current_key() {
    State& s = state();
    // The acquire pairs with the release below: a thread that sees the pointer also sees the
    // finished key bytes.
    if (auto key = s.key.load(std::memory_order_acquire)) return key;
    std::lock_guard lock(s.mutex);
    // Another thread may have loaded the key while this one waited for the mutex.
    if (auto key = s.key.load(std::memory_order_acquire)) return key;
    // The probe can run here with the mutex held, so it must not call anything that locks it
    // again, such as `key_location`. An exception leaves the cache empty and the next call starts
    // over.
    auto key = std::make_shared<const Key>(load_or_create(store_locked(s), s.probe));
    s.key.store(key, std::memory_order_release);
    return key;
}

// Hyphens and white space may stand anywhere, so the grouping is not required. Everything else,
// invalid bytes included, goes into `digits`, where the length or hex test refuses it instead of
// its being dropped unnoticed.
Key parse_phrase(std::string_view phrase) {
    std::string digits;
    digits.reserve(kPhraseDigits);
    for (std::size_t i = 0; i < phrase.size();) {
        const auto step = utf8_util::decode_at(phrase, i);
        const bool skip = step.valid && (step.cp == '-' || utf8_util::is_white_space(step.cp));
        if (!skip) digits.append(phrase.substr(i, step.len));
        i += step.len;
    }
    if (digits.size() != kPhraseDigits) {
        throw Error(fmt::format("recovery phrase must be {} hex characters, got {}", kPhraseDigits, digits.size()));
    }
    Key key;
    // Byte i comes from digits 2i and 2i + 1: "3F" gives 3 << 4 | 15 = 63.
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = hash_util::hex_digit_value(digits[2 * i]);
        const int lo = hash_util::hex_digit_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) throw Error("recovery phrase contains non-hex characters");
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    OPENSSL_cleanse(digits.data(), digits.size());
    return key;
}

// A key that does not open the stored data would make all of it unreadable.
void check_against_stored_data(const Key& key) {
    StoredValueProbe probe;
    {
        // Only the copying is done under the mutex; unlike in `current_key`, the probe itself runs
        // unlocked.
        std::lock_guard lock(state().mutex);
        probe = state().probe;
    }
    if (!probe) return;
    std::optional<std::string> sample;
    try {
        sample = probe();
    } catch (const std::exception& e) {
        throw Error("failed to check the recovery phrase against the stored data", e);
    }
    // Without an encrypted sample there is nothing to test against, and the key passes.
    if (!sample || !sample->starts_with(kPrefix)) return;
    if (open(key, std::string_view(*sample).substr(kPrefix.size())).fault != Fault::none) {
        throw Error("recovery phrase does not decrypt the stored data; the master key was not changed");
    }
}

}  // namespace

std::string encrypt_text(std::string_view text) {
    if (text.empty()) return {};
    if (const auto bad = utf8_util::first_invalid(text); bad != std::string_view::npos) {
        // It could be stored but never read back as text.
        throw Error("field text is not valid UTF-8", Error(fmt::format("invalid UTF-8 sequence at byte {}", bad)));
    }
    const auto key = current_key();
    // The prefix alone proves nothing, as ordinary text may begin with "enc1:". What opens under
    // the current key is kept, so encrypting twice changes nothing; anything else is sealed whole,
    // prefix included.
    if (text.starts_with(kPrefix) && open(*key, text.substr(kPrefix.size())).fault == Fault::none) {
        return std::string(text);
    }
    return seal(*key, text);
}

std::string decrypt_text(std::string_view text) {
    if (!text.starts_with(kPrefix)) return std::string(text);
    std::shared_ptr<const Key> key;
    try {
        key = current_key();
    } catch (const Error&) {
        // Without a usable key nothing stored can be read: the key is lost.
        state().broken.store(true);
        throw;
    }
    Opened r = open(*key, text.substr(kPrefix.size()));
    switch (r.fault) {
        case Fault::none:
            // The move is needed: `r.plain` is a member, not a local variable, so a plain return
            // would copy it.
            return std::move(r.plain);
        // This fault and the next say that the value is malformed, not that the key is wrong, so
        // the broken flag is left alone.
        case Fault::decode:
            throw Error("failed to decode encrypted field", Error(r.detail));
        case Fault::length:
            throw Error("invalid encrypted field length");
        case Fault::auth:
            state().broken.store(true);
            throw Error("field decryption failed, the master key in the system credential store may be lost");
        case Fault::utf8:
            throw Error("decrypted data is not valid UTF-8", Error(r.detail));
    }
    throw Error("field decryption failed");
}

bool key_broken() { return state().broken.load(); }

Key load_or_create_key() {
    std::shared_ptr<KeyStore> store;
    StoredValueProbe probe;
    {
        std::lock_guard lock(state().mutex);
        // Opens the default store when none is set, so the pointer copied next is not null.
        store_locked(state());
        store = state().store;
        probe = state().probe;
    }
    // Goes to the store itself and neither reads nor fills the cache. The shared pointer keeps the
    // store alive if `set_key_store` swaps it meanwhile.
    return load_or_create(*store, probe);
}

std::string key_location() {
    std::lock_guard lock(state().mutex);
    return store_locked(state()).location();
}

// Creates the key if the store has none yet. Each group is 4 bytes, or 8 digits, so 32 bytes give
// 64 digits and 7 hyphens, 71 characters.
std::string export_phrase() {
    const Key key = load_or_create_key();
    std::string phrase;
    for (std::size_t g = 0; g < key.size(); g += 4) {
        if (g) phrase += '-';
        phrase += hash_util::to_hex(std::span(key).subspan(g, 4), /*upper=*/true);
    }
    return phrase;
}

void import_phrase(std::string_view phrase) {
    const Key key = parse_phrase(phrase);
    // Must come before the lock below, because it takes the same non-recursive mutex.
    check_against_stored_data(key);
    State& s = state();
    std::lock_guard lock(s.mutex);
    KeyStore& store = store_locked(s);
    try {
        // The store is changed before the cache: if this throws, the process goes on with the key
        // it had.
        store.replace(base64_util::encode(key));
    } catch (const std::exception& e) {
        throw Error("failed to write master key to system credential store", e);
    }
    // Anything written before the restart must be readable after it.
    s.key.store(std::make_shared<const Key>(key));
}

void set_key_store(std::shared_ptr<KeyStore> store) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.store = std::move(store);
    // A thread already working with the old key holds its own shared pointer and finishes with it.
    // With a null `store`, the next use opens the default one.
    s.key.store(nullptr);
}

void set_stored_value_probe(StoredValueProbe probe) {
    std::lock_guard lock(state().mutex);
    state().probe = std::move(probe);
}

}  // namespace velmora::crypto_util
