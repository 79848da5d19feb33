/*
 * Runs the client side of CredSSP as a state machine that the caller advances one message at a
 * time. The NTLM path sends a negotiate message and answers the challenge; the Kerberos path
 * exchanges tokens until its context is complete. Both then join in the same ending: the client
 * sends its public-key binding, checks the server's proof and only then releases the credentials.
 * Phase, peer version, nonce and sealing state live in the client object, so the calls must follow
 * the order of the messages on the wire.
 */
#include "protocol/rdp/credssp/credssp.hpp"

#include <chrono>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "protocol/rdp/credssp/kerberos.hpp"
#include "protocol/rdp/credssp/ntlm.hpp"

namespace velmora::rdp::credssp {

namespace {

// Each direction has its own text, so the client's hash sent back unchanged does not pass as the
// server's proof.
constexpr char kClientMagic[] = "CredSSP Client-To-Server Binding Hash";
constexpr char kServerMagic[] = "CredSSP Server-To-Client Binding Hash";

// Phases advance in this order. With Kerberos, Challenge can last for several steps, or be passed
// within the first one if the context completes at once.
enum class Phase { Start, Challenge, PubKey, Done };

// Hashes the magic text with its terminating zero, then the nonce, then the key. The && chain
// stops at the first failing call, and the context is freed before the result is tested, so a
// failure does not leak it.
Bytes sha256_binding(const char* magic, ByteView nonce, ByteView key) {
    Bytes out(32);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(c, magic, std::strlen(magic) + 1) == 1 &&
              EVP_DigestUpdate(c, nonce.data(), nonce.size()) == 1 &&
              EVP_DigestUpdate(c, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(c, out.data(), &len) == 1;
    EVP_MD_CTX_free(c);
    if (!ok) fail(RdpError::Authentication, "security provider failure: SHA-256");
    return out;
}

// Windows FILETIME: 100 ns ticks since 1601.
std::uint64_t filetime_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Dividing nanoseconds by 100 gives ticks, 10,000,000 to the second; the constant then moves
    // the clock's epoch back to 1601.
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100) +
           116444736000000000ull;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    Bytes r = security::random_bytes(N);
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), r.data(), N);
    return out;
}

// Codes outside the list keep the general text; the hexadecimal code is appended in either case,
// so the server's value is not lost.
std::string describe_status(std::uint32_t code) {
    const char* text = "the server reported an authentication error";
    switch (code) {
    case 0xC000006D: text = "the user name or password is incorrect"; break;
    case 0xC000006E: text = "the account is restricted"; break;
    case 0xC0000071: text = "the password has expired"; break;
    case 0xC0000072: text = "the account is disabled"; break;
    case 0xC0000193: text = "the account has expired"; break;
    case 0xC0000224: text = "the password must be changed"; break;
    case 0xC0000234: text = "the account is locked out"; break;
    case 0xC0000022: text = "access denied"; break;
    }
    return fmt::format("{} (errorCode=0x{:08x})", text, code);
}

}  // namespace

// State of one exchange, filled by new_client and advanced by process. Whether `krb` is set
// decides between the two paths for the whole life of the object.
class CredsspClient {
public:
    std::string host, user, domain, workstation;
    std::string password;
    Bytes public_key;
    std::string spn;
    std::unique_ptr<KerberosContext> krb;  // set for a domain account
    Phase phase = Phase::Start;
    // Holds our own version until a server message replaces it; the lower of the two selects the
    // form of the public-key binding.
    std::uint32_t peer_version = kClientVersion;
    // The negotiate message is kept byte for byte because the NTLM integrity code covers it, and
    // the nonce because the server's proof hashes the same value.
    Bytes negotiate, nonce;
    // One per direction, as each has its own keys, cipher stream and message counter. Both stay
    // empty until the NTLM challenge is answered, and throughout with Kerberos.
    std::optional<ntlm::Sealer> seal_out, seal_in;

    ~CredsspClient() { OPENSSL_cleanse(password.data(), password.size()); }
};

// The class is complete only in this source file, so the deletion, and with it the wiping of the
// password, has to happen here.
void ClientDeleter::operator()(CredsspClient* c) const noexcept { delete c; }

std::string service_principal_name(std::string_view host) { return fmt::format("TERMSRV/{}", host); }

ClientPtr new_client(std::string_view host, std::optional<std::string_view> domain, std::string_view user,
                     std::string_view password, std::string_view workstation, Bytes server_public_key) {
    if (user.empty()) fail(RdpError::Authentication, "the user name is empty");
    // Windows' limits, in UTF-16 code units: user and password 256, domain 255.
    auto units = [](std::string_view t) { return ntlm::utf16(t).size() / 2; };
    if (units(user) > 256) fail(RdpError::Authentication, "the user name is too long: {} characters", units(user));
    if (domain && units(*domain) > 255)
        fail(RdpError::Authentication, "the domain is too long: {} characters", units(*domain));
    if (units(password) > 256) fail(RdpError::Authentication, "the password is too long: {} characters", units(password));
    ClientPtr c(new CredsspClient);
    c->host = std::string(host);
    c->user = std::string(user);
    // A missing domain and an empty one become the same value, and both lead to NTLM.
    c->domain = domain ? std::string(*domain) : std::string();
    c->password = std::string(password);
    c->workstation = std::string(workstation);
    c->public_key = std::move(server_public_key);
    c->spn = service_principal_name(host);
    // No NTLM fallback for a domain account: it would hand the password hash
    // to a server that a Kerberos ticket did not vouch for.
    if (!c->domain.empty()) c->krb = std::make_unique<KerberosContext>(host, user, c->domain, password);
    return c;
}

namespace {

// On the NTLM path the sealers must already exist, so neither helper may be called before the
// challenge is answered. Messages have to be sealed and unsealed in wire order, since each one
// moves the sealer's state on.
Bytes seal(CredsspClient& c, ByteView plain) { return c.krb ? c.krb->seal(plain) : c.seal_out->seal(plain); }
Bytes unseal(CredsspClient& c, ByteView sealed) { return c.krb ? c.krb->unseal(sealed) : c.seal_in->unseal(sealed); }

// The client's half of the public-key binding, sent with the last
// negotiation message.
void bind_public_key(CredsspClient& c, TsRequest& req) {
    // With our version at 6, a peer at 5 or 6 gets a nonce and a sealed hash, while a peer at 4
    // gets the sealed key itself.
    if (std::min(c.peer_version, kClientVersion) >= 5) {
        auto n = random_array<32>();
        c.nonce.assign(n.begin(), n.end());
        req.client_nonce = c.nonce;
        req.pub_key_auth = seal(c, sha256_binding(kClientMagic, c.nonce, c.public_key));
    } else {
        req.pub_key_auth = seal(c, c.public_key);
    }
    c.phase = Phase::PubKey;
}

// The server's proof of the same key, then the sealed credentials.
Step send_credentials(CredsspClient& c, const std::optional<TsRequest>& received) {
    if (!received || !received->pub_key_auth) fail(RdpError::Authentication, "the server did not prove its public key");
    // The proof is checked before the credentials are even encoded, so a server with another key
    // ends the exchange without receiving the password.
    Bytes proof = unseal(c, *received->pub_key_auth);
    Bytes expected;
    if (std::min(c.peer_version, kClientVersion) >= 5) {
        expected = sha256_binding(kServerMagic, c.nonce, c.public_key);
    } else {
        expected = c.public_key;
        // Older versions prove the key by adding one to its first byte: 0x30 becomes 0x31, and
        // 0xFF wraps to 0x00 without a carry.
        if (!expected.empty()) ++expected[0];
    }
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers; its running time does not depend on where they differ.
    if (proof.size() != expected.size() || CRYPTO_memcmp(proof.data(), expected.data(), proof.size()) != 0)
        fail(RdpError::Authentication, "the server's public key proof does not match the TLS certificate");
    Bytes creds = encode_password_credentials(c.domain, c.user, c.password);
    TsRequest req;
    req.version = kClientVersion;
    req.auth_info = seal(c, creds);
    // The plain encoding contains the password, so it is wiped once the sealed copy exists.
    OPENSSL_cleanse(creds.data(), creds.size());
    c.phase = Phase::Done;
    return {true, std::move(req)};
}

// SPNEGO with Kerberos: tokens go back and forth until the context is
// complete (mutual authentication takes the server's answer).
Step kerberos_step(CredsspClient& c, const std::optional<TsRequest>& received) {
    if (c.phase == Phase::PubKey) return send_credentials(c, received);
    if (c.phase == Phase::Done) fail(RdpError::Authentication, "the credssp exchange is already finished");
    Bytes in;
    // At the start there is no server message; `in` stays empty, which the Kerberos context takes
    // as its first call.
    if (c.phase != Phase::Start) {
        if (!received || received->nego_tokens.empty())
            fail(RdpError::Authentication, "the server sent no kerberos token");
        c.peer_version = received->version;
        if (c.peer_version < 2) fail(RdpError::Authentication, "unsupported credssp version: {}", c.peer_version);
        in = received->nego_tokens.front();
    }
    TsRequest req;
    req.version = kClientVersion;
    Bytes out = c.krb->step(in);
    // A completed context may have no token left to send; the request then carries just the
    // public-key binding.
    if (!out.empty()) req.nego_tokens.push_back(std::move(out));
    // Has to be set before the completion test: bind_public_key moves the phase on to PubKey, and
    // a later assignment would undo that.
    c.phase = Phase::Challenge;
    if (c.krb->complete()) bind_public_key(c, req);
    return {false, std::move(req)};
}

}  // namespace

// An error code from the server ends the exchange in any phase, before tokens or proofs are looked
// at. Otherwise the phase alone decides what the received message must contain.
Step process(CredsspClient& c, const std::optional<TsRequest>& received) {
    if (received && received->error_code && *received->error_code != 0)
        fail(RdpError::Authentication, "{}", describe_status(*received->error_code));
    if (c.krb) return kerberos_step(c, received);
    switch (c.phase) {
    case Phase::Start: {
        c.negotiate = ntlm::build_negotiate();
        c.phase = Phase::Challenge;
        TsRequest req;
        req.version = kClientVersion;
        req.nego_tokens.push_back(c.negotiate);
        return {false, std::move(req)};
    }
    case Phase::Challenge: {
        if (!received || received->nego_tokens.empty())
            fail(RdpError::Authentication, "the server sent no ntlm challenge");
        c.peer_version = received->version;
        if (c.peer_version < 2) fail(RdpError::Authentication, "unsupported credssp version: {}", c.peer_version);
        const Bytes& raw = received->nego_tokens.front();
        ntlm::Challenge ch = ntlm::parse_challenge(raw);
        ntlm::AuthenticateInput in;
        in.user = c.user;
        in.domain = c.domain;
        in.workstation = c.workstation;
        in.response_key = ntlm::ntowfv2(ntlm::nt_hash(c.password), c.user, c.domain);
        in.client_challenge = random_array<8>();
        // This random key is a proposal; build_authenticate uses it only if the server's flags
        // include key exchange.
        in.exported_session_key = random_array<16>();
        in.time = filetime_now();
        ntlm::Authenticated auth = ntlm::build_authenticate(in, ch, c.negotiate, raw);
        OPENSSL_cleanse(in.response_key.data(), in.response_key.size());
        bool key_exch = (ch.flags & ntlm::NEGOTIATE_KEY_EXCH) != 0;
        // Keyed from the result and not from `in`, because without key exchange the session key is
        // a derived one.
        c.seal_out.emplace(auth.exported_session_key, true, key_exch);
        c.seal_in.emplace(auth.exported_session_key, false, key_exch);

        TsRequest req;
        req.version = kClientVersion;
        req.nego_tokens.push_back(std::move(auth.message));
        // Needs the sealers created above; the authenticate message and the binding travel in the
        // same request.
        bind_public_key(c, req);
        return {false, std::move(req)};
    }
    case Phase::PubKey: return send_credentials(c, received);
    case Phase::Done: break;
    }
    fail(RdpError::Authentication, "the credssp exchange is already finished");
}

bool uses_kerberos(const CredsspClient& client) noexcept { return client.krb != nullptr; }

std::string describe_early_user_auth(std::uint32_t code) {
    const char* text =
        code == 5 ? "the server denied this user access to the session" : "server early user authorization failed";
    return fmt::format("{} (authzResult=0x{:08x})", text, code);
}

}  // namespace velmora::rdp::credssp
