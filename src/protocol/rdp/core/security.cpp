/*
 * Derives the keys of the RDP security layer and uses them to sign and encrypt PDUs, with MD5,
 * SHA-1 and RC4 from OpenSSL. from_role turns the two randoms into a MAC key and one RC4 key per
 * direction, held in a SecurityContext; wrap, unwrap and their fast-path twins work through its
 * sign, encrypt and decrypt. Each direction has its own cipher stream and counters, so PDUs must
 * be processed once and in wire order. Signing reads a counter that the cipher step advances, so a
 * sender signs before encrypting and a receiver decrypts before signing. Without a context, data
 * goes out unencrypted.
 */
#include "protocol/rdp/core/security.hpp"

#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

namespace velmora::rdp {

namespace {

// Overwrites the first salt_length bytes of a key to reduce its strength: of an 8-byte key, 3 salt
// bytes leave 40 derived bits and 1 leaves 56.
constexpr std::uint8_t kSalt[3] = {0xD1, 0x26, 0x9E};

const std::array<std::uint8_t, 40>& pad1() {
    static const auto p = [] {
        std::array<std::uint8_t, 40> a;
        a.fill(0x36);
        return a;
    }();
    return p;
}
const std::array<std::uint8_t, 48>& pad2() {
    static const auto p = [] {
        std::array<std::uint8_t, 48> a;
        a.fill(0x5C);
        return a;
    }();
    return p;
}

[[noreturn]] void crypto_failure(const char* what) {
    fail(RdpError::Authentication, "security provider failure: {}", what);
}

// Fetched once: an implicit fetch on every digest call costs more than the
// digest of a small PDU.
struct Providers {
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_MAC* hmac = nullptr;
    OSSL_LIB_CTX* rc4_ctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;

    // A failed fetch leaves its pointer null and is reported by the function that needs it, so a
    // missing RC4 does not disturb the digests.
    Providers() {
        md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        // RC4 lives in the legacy provider; loading it into a context of our
        // own leaves the process-wide default untouched.
        rc4_ctx = OSSL_LIB_CTX_new();
        // Once a provider is loaded explicitly into a context, the default one is no longer loaded
        // by itself, hence both.
        if (rc4_ctx && OSSL_PROVIDER_load(rc4_ctx, "legacy") && OSSL_PROVIDER_load(rc4_ctx, "default"))
            rc4 = EVP_CIPHER_fetch(rc4_ctx, "RC4", nullptr);
    }
};

// A function-local static is initialized once even when several threads arrive together.
const Providers& providers() {
    static const Providers p;
    return p;
}

struct MdCtx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(c); }
};

template <std::size_t N>
std::array<std::uint8_t, N> digest(EVP_MD* md, Slices parts) {
    if (!md) crypto_failure("digest unavailable");
    // One context per thread, reused: allocation would dominate small inputs.
    thread_local MdCtx ctx;
    // Initializing again discards whatever state an earlier, perhaps failed, digest left in the
    // shared context.
    if (!ctx.c || EVP_DigestInit_ex2(ctx.c, md, nullptr) != 1) crypto_failure("digest init");
    for (ByteView p : parts)
        if (!p.empty() && EVP_DigestUpdate(ctx.c, p.data(), p.size()) != 1) crypto_failure("digest update");
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // The length check ties the algorithm to N: 16 for MD5, 20 for SHA-1.
    if (EVP_DigestFinal_ex(ctx.c, out.data(), &len) != 1 || len != N) crypto_failure("digest final");
    return out;
}

// Joins three 16-byte salted hashes into 48 bytes. They differ only in the salt string, whose
// length is taken without the terminating zero.
KeyBlob three_hashes(ByteView s, ByteView r1, ByteView r2, const char* a, const char* b, const char* c) {
    KeyBlob out{};
    const char* salts[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) {
        ByteView salt(reinterpret_cast<const std::uint8_t*>(salts[i]), std::strlen(salts[i]));
        auto h = security::salted_hash(s, salt, r1, r2);
        std::memcpy(out.data() + 16 * i, h.data(), 16);
    }
    return out;
}

ByteView view(const auto& a, std::size_t n) { return ByteView(a.data(), n); }

}  // namespace

namespace security {

// Consumes all 4 bytes of the header but returns only the flags; the upper half is ignored.
std::uint16_t read_header(ReadCursor& r) {
    std::uint16_t flags = r.read_u16_le();
    r.read_u16_le();
    return flags;
}

void write_header(WriteCursor& w, std::uint16_t flags) {
    w.write_u16_le(flags);
    w.write_u16_le(0);
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    // RAND_bytes keeps a DRBG per thread.
    if (n && RAND_bytes(out.data(), int(n)) != 1) crypto_failure("random source");
    return out;
}

Md5Digest md5(Slices parts) { return digest<16>(providers().md5, parts); }
Sha1Digest sha1(Slices parts) { return digest<20>(providers().sha1, parts); }

Md5Digest hmac_md5(ByteView key, Slices parts) {
    const auto& p = providers();
    if (!p.hmac) crypto_failure("HMAC unavailable");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(p.hmac);
    if (!ctx) crypto_failure("HMAC context");
    char md_name[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, md_name, 0),
                           OSSL_PARAM_construct_end()};
    // OpenSSL replaces a key above the block size by its digest (RFC 2104);
    // an empty key still needs a non-null pointer.
    static const std::uint8_t empty = 0;
    // From here to the free, errors are collected in ok: crypto_failure does not return, so
    // calling it earlier would leak the context.
    bool ok = EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params) == 1;
    for (ByteView part : parts)
        if (ok && !part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    Md5Digest out{};
    std::size_t len = 0;
    if (ok) ok = EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 16;
    EVP_MAC_CTX_free(ctx);
    if (!ok) crypto_failure("HMAC-MD5");
    return out;
}

// MD5(s, SHA1(i, s, r1, r2)): the secret enters both the inner and the outer hash, the randoms
// only the inner.
Md5Digest salted_hash(ByteView s, ByteView i, ByteView r1, ByteView r2) {
    auto inner = sha1({i, s, r1, r2});
    return md5({s, inner});
}

KeyBlob master_secret(ByteView s, ByteView r1, ByteView r2) { return three_hashes(s, r1, r2, "A", "BB", "CCC"); }

KeyBlob rdp_session_key_blob(ByteView s, ByteView r1, ByteView r2) {
    return three_hashes(s, r1, r2, "X", "YY", "ZZZ");
}

// Same chain as master_secret with the two randoms swapped; the order matters because they are
// hashed one after the other.
KeyBlob session_key_blob(ByteView s, ByteView r1, ByteView r2) { return master_secret(s, r2, r1); }

// MD5(key, pad2, SHA1(key, pad1, length, data)). sign builds the same nesting but cuts the result
// to 8 bytes and can add a counter.
Md5Digest mac_data(ByteView key, ByteView data) {
    std::uint8_t len[4];
    std::uint32_t n = std::uint32_t(data.size());
    std::memcpy(len, &n, 4);
    auto t = sha1({key, pad1(), len, data});
    return md5({key, pad2(), t});
}

}  // namespace security

struct Rc4::Impl {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Rc4::Rc4() : impl_(std::make_unique<Impl>()) {}
Rc4::Rc4(Rc4&&) noexcept = default;
Rc4& Rc4::operator=(Rc4&&) noexcept = default;
Rc4::~Rc4() = default;

// Starts a new key stream from its beginning. The cipher is set first without a key, because the
// key length has to be fixed before the key bytes are read.
void Rc4::rekey(ByteView key) {
    EVP_CIPHER* c = providers().rc4;
    if (!c) crypto_failure("RC4 unavailable (legacy provider)");
    if (!impl_->ctx || EVP_EncryptInit_ex2(impl_->ctx, c, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(impl_->ctx, int(key.size())) != 1 ||
        EVP_EncryptInit_ex2(impl_->ctx, nullptr, key.data(), nullptr, nullptr) != 1)
        crypto_failure("RC4 key");
}

// RC4 XORs a key stream over the data, so this one call serves encryption and decryption. The
// stream position carries on between calls, and between the chunks of one call.
void Rc4::apply(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // Chunked: the length argument is an int.
    while (n) {
        int chunk = int(std::min<std::size_t>(n, 1u << 30));
        int written = 0;
        if (EVP_EncryptUpdate(impl_->ctx, out, &written, in, chunk) != 1 || written != chunk)
            crypto_failure("RC4 update");
        in += chunk;
        out += chunk;
        n -= std::size_t(chunk);
    }
}

namespace {

void check_key_length(std::size_t n) {
    if (n != 8 && n != 16) fail(RdpError::Protocol, "invalid RC4 key length: {}", n);
}

// Shared by both directions: picks the direction's counters and cipher, renews the key if due,
// then processes one PDU.
void step(SecurityContext& c, Direction dir, const std::uint8_t* in, std::uint8_t* data, std::size_t n) {
    bool out = dir == Direction::Outgoing;
    std::uint32_t& uses = out ? c.encrypt_uses : c.decrypt_uses;
    std::uint32_t& count = out ? c.encrypt_count : c.decrypt_count;
    Rc4& rc4 = out ? c.encrypt_rc4 : c.decrypt_rc4;
    // After a renewal uses runs from 0 to 4096, so the key serves 4096 PDUs and the next one
    // brings a new key. Both ends must switch at the same PDU or their streams part.
    if (uses > 4095) {
        c.update_key(dir);
        check_key_length(c.key_length);
        rc4.rekey(view(out ? c.encrypt_key : c.decrypt_key, c.key_length));
        uses = 0;
    }
    rc4.apply(in, data, n);
    ++uses;
    // Not reset with the key, unlike uses: the salted MAC numbers PDUs across key changes.
    ++count;
}

}  // namespace

void SecurityContext::encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    step(*this, Direction::Outgoing, in, out, n);
}
void SecurityContext::decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    step(*this, Direction::Incoming, in, out, n);
}

std::array<std::uint8_t, 8> SecurityContext::sign(ByteView data, Direction dir, bool salted) const {
    // Only the first key_length bytes of the MAC key are used, so 8 for the 40-bit and 56-bit
    // methods.
    ByteView key = view(mac_key, key_length);
    std::uint8_t len[4], cnt[4];
    std::uint32_t n = std::uint32_t(data.size());
    std::memcpy(len, &n, 4);
    Sha1Digest t;
    if (salted) {
        // Gives both ends the same number. With two PDUs behind it, a sender signs the third with
        // 2; the receiver has already decrypted that PDU, so its count is 3 and 3 - 1 = 2.
        std::uint32_t count = dir == Direction::Outgoing ? encrypt_count : decrypt_count - 1;
        std::memcpy(cnt, &count, 4);
        t = security::sha1({key, pad1(), len, data, cnt});
    } else {
        t = security::sha1({key, pad1(), len, data});
    }
    auto m = security::md5({key, pad2(), t});
    std::array<std::uint8_t, 8> out;
    std::memcpy(out.data(), m.data(), 8);
    return out;
}

// Derives the next key from the direction's initial key and its current one. The caller has to
// rekey the cipher afterwards, as step does.
void SecurityContext::update_key(Direction dir) {
    bool out = dir == Direction::Outgoing;
    auto& initial = out ? initial_encrypt_key : initial_decrypt_key;
    auto& current = out ? encrypt_key : decrypt_key;
    auto t = security::sha1({view(initial, key_length), pad1(), view(current, key_length)});
    auto next = security::md5({view(initial, key_length), pad2(), t});
    check_key_length(key_length);
    // The hash is encrypted in place with RC4 keyed by the hash itself; the cipher is used for
    // this alone and leaves the session streams untouched.
    Rc4 once(view(next, key_length));
    once.apply(next.data(), key_length);
    // The encryption has overwritten the leading bytes, so the salt goes in afterwards.
    std::memcpy(next.data(), kSalt, salt_length);
    // Only the current key moves on; the initial one stays as the fixed input of later updates.
    current = next;
}

// The client side of from_role.
RdpSecurity RdpSecurity::establish(std::uint32_t method, ByteView client_random, ByteView server_random) {
    return from_role(method, client_random, server_random, false);
}

// Both roles derive the same two keys and assign them crosswise, so what one side encrypts with is
// what the other decrypts with. Returns a ready context or fails; there is no partly keyed result.
RdpSecurity RdpSecurity::from_role(std::uint32_t method, ByteView client_random, ByteView server_random,
                                   bool server_role) {
    if (method == ENCRYPTION_METHOD_FIPS)
        fail(RdpError::Unsupported, "server requires FIPS encryption (3DES); only RC4 is implemented");
    // The premaster below copies 24 bytes from each random, so shorter ones would be read past
    // their end.
    if (client_random.size() < 24 || server_random.size() < 24)
        fail(RdpError::Protocol, "security layer random too short: client {} server {}", client_random.size(),
             server_random.size());
    std::uint8_t pre[48];
    std::memcpy(pre, client_random.data(), 24);
    std::memcpy(pre + 24, server_random.data(), 24);
    // The premaster holds just the first 24 bytes of each random, while the hashes take both
    // randoms in full.
    auto master = security::master_secret(pre, client_random, server_random);
    auto blob = security::rdp_session_key_blob(master, client_random, server_random);
    auto ctx = std::make_unique<SecurityContext>();
    // The 48-byte blob splits in three: bytes 0 to 15 are the MAC key, 16 to 31 the source of k1
    // and 32 to 47 the source of k2.
    std::memcpy(ctx->mac_key.data(), blob.data(), 16);
    auto k1 = security::md5({ByteView(blob.data() + 16, 16), client_random, server_random});
    auto k2 = security::md5({ByteView(blob.data() + 32, 16), client_random, server_random});
    // k1 protects traffic from server to client and k2 the opposite way.
    ctx->decrypt_key = server_role ? k2 : k1;
    ctx->encrypt_key = server_role ? k1 : k2;
    switch (method) {
        case ENCRYPTION_METHOD_40BIT: ctx->key_length = 8, ctx->salt_length = 3; break;
        case ENCRYPTION_METHOD_56BIT: ctx->key_length = 8, ctx->salt_length = 1; break;
        case ENCRYPTION_METHOD_128BIT: ctx->key_length = 16, ctx->salt_length = 0; break;
        default: fail(RdpError::Unsupported, "server encryption method not implemented: 0x{:08x}", method);
    }
    // Has to come before the ciphers are keyed and the initial keys saved, since both must start
    // from the salted keys.
    for (auto* k : {&ctx->mac_key, &ctx->encrypt_key, &ctx->decrypt_key})
        std::memcpy(k->data(), kSalt, ctx->salt_length);
    ctx->encrypt_rc4.rekey(view(ctx->encrypt_key, ctx->key_length));
    ctx->decrypt_rc4.rekey(view(ctx->decrypt_key, ctx->key_length));
    ctx->initial_encrypt_key = ctx->encrypt_key;
    ctx->initial_decrypt_key = ctx->decrypt_key;
    // Salted only once the server's General set announces it: some servers
    // drop a client whose first encrypted PDU carries the salted MAC.
    ctx->salted_mac = false;
    RdpSecurity s;
    s.ctx_ = std::move(ctx);
    return s;
}

// Strips the encryption bits from the flags. If others remain, the header is put back in front so
// the caller still sees them: 0x0848 leaves 0x0040, while 0x0808 leaves 0 and yields the bare
// payload.
Bytes rebuild(std::uint16_t flags, ByteView payload) {
    std::uint16_t rest = flags & 0xF7F7;
    if (rest == 0) return Bytes(payload.begin(), payload.end());
    WriteCursor w = WriteCursor::with_capacity(payload.size() + 4);
    security::write_header(w, rest);
    w.write_slice(payload);
    return w.take();
}

Bytes RdpSecurity::wrap(std::uint16_t flags, ByteView body) {
    if (!ctx_) {
        // Without keys a header is written only if there are flags to carry.
        if (flags == 0) return Bytes(body.begin(), body.end());
        WriteCursor w = WriteCursor::with_capacity(body.size() + 4);
        security::write_header(w, flags);
        w.write_slice(body);
        return w.take();
    }
    bool salted = ctx_->salted_mac;
    // The MAC covers the plaintext and uses the count before this PDU, so it must be computed
    // ahead of encrypt.
    auto mac = ctx_->sign(body, Direction::Outgoing, salted);
    // 4 bytes of header and 8 of MAC, both sent in the clear, then the encrypted body: 100 bytes
    // become 112.
    Bytes out(12 + body.size());
    std::uint16_t f = std::uint16_t(flags | SEC_ENCRYPT | (salted ? SEC_SECURE_CHECKSUM : 0));
    out[0] = std::uint8_t(f);
    out[1] = std::uint8_t(f >> 8);
    std::memcpy(out.data() + 4, mac.data(), 8);
    ctx_->encrypt(body.data(), out.data() + 12, body.size());
    return out;
}

Bytes RdpSecurity::unwrap(ByteView pdu) {
    if (!ctx_) return Bytes(pdu.begin(), pdu.end());
    ReadCursor r(pdu);
    std::uint16_t flags = security::read_header(r);
    // An unencrypted PDU leaves the cipher stream and the counters where they are.
    if (!(flags & SEC_ENCRYPT)) return rebuild(flags, r.rest());
    ByteView mac = r.read_slice(8);
    Bytes plain(r.remaining());
    // Decryption comes first because the MAC is over the plaintext and sign expects decrypt_count
    // to include this PDU.
    ctx_->decrypt(r.rest().data(), plain.data(), plain.size());
    auto expect = ctx_->sign(plain, Direction::Incoming, (flags & SEC_SECURE_CHECKSUM) != 0);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
    if (CRYPTO_memcmp(expect.data(), mac.data(), 8) != 0)
        fail(RdpError::Authentication, "RDP security layer signature verification failed");
    return rebuild(flags, plain);
}

// The flags are returned apart from the data, since the fast path has no security header here: the
// output is just the 8-byte MAC and the encrypted payload.
std::pair<std::uint8_t, Bytes> RdpSecurity::wrap_fastpath(ByteView payload) {
    if (!ctx_) return {0, Bytes(payload.begin(), payload.end())};
    bool salted = ctx_->salted_mac;
    auto mac = ctx_->sign(payload, Direction::Outgoing, salted);
    Bytes out(8 + payload.size());
    std::memcpy(out.data(), mac.data(), 8);
    ctx_->encrypt(payload.data(), out.data() + 8, payload.size());
    return {std::uint8_t(FASTPATH_ENCRYPTED | (salted ? FASTPATH_SECURE_CHECKSUM : 0)), std::move(out)};
}

Bytes RdpSecurity::unwrap_fastpath(std::uint8_t flags, ByteView data) {
    // Data without the flag is copied as it is, whether or not keys exist.
    if (!(flags & FASTPATH_ENCRYPTED)) return Bytes(data.begin(), data.end());
    if (!ctx_)
        fail(RdpError::Protocol,
             "fastpath frame has RDP-layer encryption enabled but no keys are established: flags={}", flags);
    ReadCursor r(data);
    ByteView mac = r.read_slice(8);
    Bytes plain(r.remaining());
    ctx_->decrypt(r.rest().data(), plain.data(), plain.size());
    // The sender's flag, not the local salted_mac setting, decides which kind of MAC is checked.
    auto expect = ctx_->sign(plain, Direction::Incoming, (flags & FASTPATH_SECURE_CHECKSUM) != 0);
    if (CRYPTO_memcmp(expect.data(), mac.data(), 8) != 0)
        fail(RdpError::Authentication, "fastpath signature verification failed");
    return plain;
}

}  // namespace velmora::rdp
