/*
 * Builds and parses the NTLM handshake messages and seals data with the keys that result. The
 * parsed challenge supplies flags, a server challenge and target info, which build_authenticate
 * combines with the user's NTLMv2 key into the responses, the session key and the final message.
 * The first two messages must be kept as raw bytes, because an integrity code over all three may
 * go into the last. Afterwards one Sealer per direction encrypts and signs, with a running cipher
 * stream and counter that tie it to the order of messages.
 */
#include "protocol/rdp/credssp/ntlm.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace velmora::rdp::ntlm {

namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Windows 7 build 7600, NTLM revision 15: what peers expect in the version field.
constexpr std::uint8_t kVersion[8] = {6, 1, 0xB0, 0x1D, 0, 0, 0, 15};

[[noreturn]] void bad(const char* what) { fail(RdpError::Authentication, "invalid ntlm challenge: {}", what); }

// MD4 lives in the legacy provider: loaded into a context of our own so the
// process-wide default stays untouched.
EVP_MD* md4_algorithm() {
    // Runs once, on first use, and keeps its library context for the life of the process. A null
    // result from a failed load is kept as well, so later calls fail without a retry.
    static EVP_MD* md = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (!ctx || !OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default")) return (EVP_MD*)nullptr;
        return EVP_MD_fetch(ctx, "MD4", nullptr);
    }();
    return md;
}

ByteView view(const Key& k) { return ByteView(k.data(), k.size()); }

Key to_key(const Md5Digest& d) {
    Key k;
    std::memcpy(k.data(), d.data(), 16);
    return k;
}

// Bounds of one (length, max length, offset) field against the whole message.
ByteView payload_field(ReadCursor& r, ByteView message, const char* name) {
    std::uint16_t len = r.read_u16_le();
    // The maximum length is read to move the cursor on, but not used.
    r.read_u16_le();
    std::uint32_t offset = r.read_u32_le();
    // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass
    // the test.
    if (std::uint64_t(offset) + len > message.size())
        fail(RdpError::Authentication, "invalid ntlm challenge: {} runs past the message", name);
    return message.subspan(offset, len);
}

// Writes the length twice, as length and maximum length. The casts to 16 bits rely on
// build_authenticate rejecting messages whose total exceeds 0xFFFF.
void write_field(WriteCursor& w, std::size_t len, std::size_t offset) {
    w.write_u16_le(std::uint16_t(len));
    w.write_u16_le(std::uint16_t(len));
    w.write_u32_le(std::uint32_t(offset));
}

// The AV pairs with MsvAvFlags bit 0x2 (a MIC follows) set or added before MsvAvEOL.
Bytes with_mic_flag(ByteView info) {
    WriteCursor w;
    ReadCursor r(info);
    bool flagged = false;
    // The list must contain its end pair, since that alone leaves the loop; parse_challenge has
    // checked this, and build_authenticate supplies one for an empty list.
    for (;;) {
        std::uint16_t id = r.read_u16_le();
        std::uint16_t len = r.read_u16_le();
        ByteView value = r.read_slice(len);
        if (id == MsvAvEOL) break;
        w.write_u16_le(id);
        w.write_u16_le(len);
        // A flags pair of another length is copied unchanged, and a well-formed one is then added
        // after the loop.
        if (id == MsvAvFlags && len == 4) {
            std::uint32_t f;
            std::memcpy(&f, value.data(), 4);
            // The OR keeps bits the server has set: 0x1 becomes 0x3.
            w.write_u32_le(f | 0x2);
            flagged = true;
        } else {
            w.write_slice(value);
        }
    }
    if (!flagged) {
        w.write_u16_le(MsvAvFlags);
        w.write_u16_le(4);
        w.write_u32_le(0x2);
    }
    w.write_u32_le(0);  // MsvAvEOL
    return w.take();
}

// MD5 over the session key and the magic text including its terminating zero; different texts give
// independent keys from one session key.
Key derive(const Key& session_key, const char* magic) {
    return to_key(security::md5({view(session_key), ByteView((const std::uint8_t*)magic, std::strlen(magic) + 1)}));
}

}  // namespace

Bytes utf16(std::string_view text) {
    WriteCursor w;
    w.write_utf16_le(text);
    return w.take();
}

// The message has a fixed size, 8 + 4 + 4 + 8 + 8 + 8 = 40 bytes; domain and workstation are
// announced as empty.
Bytes build_negotiate(std::uint32_t flags) {
    WriteCursor w = WriteCursor::with_capacity(40);
    w.write_slice(kSignature);
    w.write_u32_le(1);
    w.write_u32_le(flags);
    write_field(w, 0, 0);  // domain
    write_field(w, 0, 0);  // workstation
    w.write_slice(kVersion);
    return w.take();
}

// Takes the fields in wire order and copies what it keeps, so the result does not refer to
// `message`. Protocol exceptions of another kind raised while reading are converted to
// Authentication at the end.
Challenge parse_challenge(ByteView message) {
    try {
        ReadCursor r(message);
        if (std::memcmp(r.read_slice(8).data(), kSignature, 8) != 0) bad("bad signature");
        if (r.read_u32_le() != 2) bad("not a CHALLENGE message");
        Challenge c;
        ByteView name = payload_field(r, message, "target name");
        c.flags = r.read_u32_le();
        auto sc = r.read_slice(8);
        std::memcpy(c.server_challenge.data(), sc.data(), 8);
        r.skip(8);
        c.target_name.assign(name.begin(), name.end());
        if (c.flags & NEGOTIATE_TARGET_INFO) {
            ByteView info = payload_field(r, message, "target info");
            ReadCursor pairs(info);
            for (bool end = false; !end;) {
                // Each pair needs 4 bytes for id and length. Running out before the end pair is an
                // error, so a list that is accepted has an end.
                if (pairs.remaining() < 4) bad("target info pairs run past the message");
                std::uint16_t id = pairs.read_u16_le();
                std::uint16_t len = pairs.read_u16_le();
                if (len > pairs.remaining()) bad("target info pairs run past the message");
                ByteView value = pairs.read_slice(len);
                if (id == MsvAvEOL) end = true;
                // Storing the timestamp has a later effect: its presence makes build_authenticate
                // add an integrity code.
                if (id == MsvAvTimestamp) {
                    if (len != 8) bad("timestamp is not 8 bytes");
                    std::uint64_t t;
                    std::memcpy(&t, value.data(), 8);
                    c.timestamp = t;
                }
            }
            // Keeps the list up to and including its end pair, where the cursor now stands; bytes
            // after that are dropped.
            c.target_info.assign(info.begin(), info.begin() + std::ptrdiff_t(pairs.position()));
        }
        // The keys and sealing here are those of NTLMv2 with extended session security and 128-bit keys.
        if (!(c.flags & NEGOTIATE_UNICODE)) fail(RdpError::Authentication, "ntlm server does not offer unicode");
        if (!(c.flags & NEGOTIATE_EXTENDED_SESSIONSECURITY))
            fail(RdpError::Authentication, "ntlm server does not offer extended session security");
        if (!(c.flags & NEGOTIATE_128)) fail(RdpError::Authentication, "ntlm server does not offer 128-bit keys");
        return c;
    } catch (const RdpProtocolError& e) {
        if (e.kind == RdpError::Authentication) throw;
        fail(RdpError::Authentication, "invalid ntlm challenge: {}", e.message);
    }
}

// MD4 over the password in UTF-16LE, without a terminator. The converted copy is wiped before the
// result is tested, so a failed digest does not leave it behind.
Key nt_hash(std::string_view password) {
    Bytes pw = utf16(password);
    EVP_MD* md = md4_algorithm();
    if (!md) fail(RdpError::Authentication, "security provider failure: MD4 unavailable (legacy provider)");
    Key out{};
    unsigned int len = 0;
    bool ok = EVP_Digest(pw.data(), pw.size(), out.data(), &len, md, nullptr) == 1 && len == 16;
    OPENSSL_cleanse(pw.data(), pw.size());
    if (!ok) fail(RdpError::Authentication, "security provider failure: MD4");
    return out;
}

// HMAC-MD5 keyed with the NT hash, over the upper-cased user name followed by the domain. The
// domain keeps its case, so a different spelling gives a different key.
Key ntowfv2(const Key& hash, std::string_view user, std::string_view domain) {
    // The user name in upper case as the servers fold it: each UTF-16 unit by
    // the Unicode simple case mapping (no unit becomes two, surrogates stay).
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    Bytes who = utf16(user);
    for (std::size_t i = 0; i + 1 < who.size(); i += 2) {
        wint_t unit = wint_t(who[i] | (who[i + 1] << 8));
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        // If the locale could not be created, only ASCII letters are folded; other units stay as
        // they are.
        wint_t up = loc ? towupper_l(unit, loc) : (unit >= 'a' && unit <= 'z' ? unit - 'a' + 'A' : unit);
        if (up > 0xFFFF) continue;
        who[i] = std::uint8_t(up);
        who[i + 1] = std::uint8_t(up >> 8);
    }
    Bytes d = utf16(domain);
    who.insert(who.end(), d.begin(), d.end());
    return to_key(security::hmac_md5(view(hash), {who}));
}

// The server's timestamp decides the form of the answer. If present, its time is used, the LM
// response is 24 zero bytes and an integrity code is added; if absent, the caller's time and a
// computed LM response are used and the code's field stays zero.
Authenticated build_authenticate(const AuthenticateInput& in, const Challenge& ch, ByteView negotiate,
                                 ByteView challenge_raw) {
    Authenticated out;
    ByteView sc(ch.server_challenge.data(), 8);
    ByteView cc(in.client_challenge.data(), 8);
    out.has_mic = ch.timestamp.has_value();
    std::uint64_t time = ch.timestamp.value_or(in.time);

    Bytes info = ch.target_info;
    // Four zero bytes are a list holding just the end pair, which with_mic_flag needs in order to
    // stop.
    if (info.empty()) info = {0, 0, 0, 0};
    if (out.has_mic) info = with_mic_flag(info);

    // The client's part of the NTLMv2 response: 32 fixed bytes around the pairs, so an empty list
    // of 4 bytes makes 36.
    WriteCursor temp;
    temp.write_u8(1);
    temp.write_u8(1);
    temp.write_zeros(6);
    temp.write_slice(ByteView((const std::uint8_t*)&time, 8));
    temp.write_slice(cc);
    temp.write_zeros(4);
    temp.write_slice(info);
    temp.write_zeros(4);
    Bytes blob = temp.take();

    // The proof covers the server challenge and the blob. The blob is sent behind it so that the
    // server can repeat the calculation: 16 + 36 = 52 bytes for the empty list.
    Key proof = to_key(security::hmac_md5(view(in.response_key), {sc, blob}));
    out.nt_response.assign(proof.begin(), proof.end());
    out.nt_response.insert(out.nt_response.end(), blob.begin(), blob.end());
    if (out.has_mic) {
        out.lm_response.assign(24, 0);
    } else {
        auto lm = security::hmac_md5(view(in.response_key), {sc, cc});
        out.lm_response.assign(lm.begin(), lm.end());
        out.lm_response.insert(out.lm_response.end(), cc.begin(), cc.end());
    }
    out.session_base_key = to_key(security::hmac_md5(view(in.response_key), {view(proof)}));
    // NTLMv2: the key-exchange key is the session base key.
    if (ch.flags & NEGOTIATE_KEY_EXCH) {
        // With key exchange the random key becomes the session key and travels encrypted with RC4
        // under the session base key; otherwise the encrypted field stays empty.
        out.exported_session_key = in.exported_session_key;
        out.encrypted_session_key.assign(in.exported_session_key.begin(), in.exported_session_key.end());
        Rc4(view(out.session_base_key)).apply(out.encrypted_session_key.data(), 16);
    } else {
        out.exported_session_key = out.session_base_key;
    }

    Bytes domain = utf16(in.domain), user = utf16(in.user), ws = utf16(in.workstation);
    // Keeps the flags that both sides have; Unicode is set because the names below are written in
    // UTF-16.
    std::uint32_t flags = kClientFlags & ch.flags;
    flags |= NEGOTIATE_UNICODE;
    // The 64 bytes are signature 8, type 4, six fields of 8 and flags 4, so the first payload
    // starts at offset 88.
    const std::size_t header = 64 + 8 + 16;  // fields, version, MIC
    std::size_t off = header;
    WriteCursor w = WriteCursor::with_capacity(header + out.lm_response.size() + out.nt_response.size() + 128);
    w.write_slice(kSignature);
    w.write_u32_le(3);
    write_field(w, out.lm_response.size(), off);
    off += out.lm_response.size();
    write_field(w, out.nt_response.size(), off);
    off += out.nt_response.size();
    write_field(w, domain.size(), off);
    off += domain.size();
    write_field(w, user.size(), off);
    off += user.size();
    write_field(w, ws.size(), off);
    off += ws.size();
    write_field(w, out.encrypted_session_key.size(), off);
    w.write_u32_le(flags);
    w.write_slice(kVersion);
    std::size_t mic_at = w.length();
    // Stays zero while the integrity code is calculated and is filled in afterwards.
    w.write_zeros(16);
    // Must be the same order in which the offsets were added up above, or the fields would point
    // at the wrong data.
    for (const Bytes* b : {&out.lm_response, &out.nt_response, &domain, &user, &ws, &out.encrypted_session_key})
        w.write_slice(*b);
    out.message = w.take();
    // The lengths were already cast to 16 bits, but a message too long for them is rejected here
    // before it can be returned.
    if (off + out.encrypted_session_key.size() > 0xFFFF)
        fail(RdpError::Authentication, "ntlm authenticate message too long: {}", out.message.size());
    if (out.has_mic) {
        // Covers negotiate, challenge and this message in that order, so a change to any of them
        // on the way gives a different code.
        auto mic = security::hmac_md5(view(out.exported_session_key), {negotiate, challenge_raw, out.message});
        std::memcpy(out.message.data() + mic_at, mic.data(), 16);
    }
    return out;
}

// One object serves one direction, with separate signing and sealing keys. The cipher is keyed
// once here, and its stream then runs on from message to message.
Sealer::Sealer(const Key& key, bool client_to_server, bool key_exch) : key_exch_(key_exch) {
    sign_key_ = derive(key, client_to_server ? "session key to client-to-server signing key magic constant"
                                             : "session key to server-to-client signing key magic constant");
    seal_key_ = derive(key, client_to_server ? "session key to client-to-server sealing key magic constant"
                                             : "session key to server-to-client sealing key magic constant");
    rc4_.rekey(view(seal_key_));
}

Bytes Sealer::seal(ByteView message) {
    Bytes out(16 + message.size());
    // The body must go through the cipher before the checksum, since both draw on the same stream;
    // the other order would produce different bytes.
    rc4_.apply(message.data(), out.data() + 16, message.size());
    std::uint8_t seq[4];
    std::memcpy(seq, &seq_, 4);
    // The code covers the counter and the plain text. Its first 8 bytes are kept and, with key
    // exchange, encrypted too.
    auto mac = security::hmac_md5(view(sign_key_), {ByteView(seq, 4), message});
    if (key_exch_) rc4_.apply(mac.data(), 8);
    // The 16-byte header is version 1 in four bytes, 8 bytes of checksum and the counter; a 5-byte
    // message becomes 21 bytes.
    out[0] = 1;
    std::memcpy(out.data() + 4, mac.data(), 8);
    std::memcpy(out.data() + 12, seq, 4);
    ++seq_;
    return out;
}

Bytes Sealer::unseal(ByteView blob) {
    if (blob.size() < 16) fail(RdpError::Authentication, "sealed ntlm message too short: {}", blob.size());
    Bytes message(blob.size() - 16);
    // Decryption comes first because the signature covers the plain text. It also moves the stream
    // on, so after a mismatch this Sealer no longer fits later messages.
    rc4_.apply(blob.data() + 16, message.data(), message.size());
    std::uint8_t seq[4];
    std::memcpy(seq, &seq_, 4);
    auto mac = security::hmac_md5(view(sign_key_), {ByteView(seq, 4), message});
    if (key_exch_) rc4_.apply(mac.data(), 8);
    std::uint8_t expect[16] = {1, 0, 0, 0};
    std::memcpy(expect + 4, mac.data(), 8);
    std::memcpy(expect + 12, seq, 4);
    // The whole header is compared, counter included, so a repeated or reordered message fails
    // here as well.
    if (CRYPTO_memcmp(expect, blob.data(), 16) != 0)
        fail(RdpError::Authentication, "ntlm message signature does not match");
    ++seq_;
    return message;
}

}  // namespace velmora::rdp::ntlm
