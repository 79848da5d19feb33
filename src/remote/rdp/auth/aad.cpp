/*
 * Signs the user in to Azure AD through the browser and proves that sign-in to an RDP server.
 * authenticate_aad checks the settings and starts run_aad, which has acquire_identity make an RSA
 * key, look up the endpoints, obtain a token and fetch a nonce. Only then does it read the
 * server's own nonce, send the signed assertion and check the reply. AadIdentity carries the key
 * and the values derived from it over to build_assertion, so the key named in the token request
 * also signs. Web requests go through a blocking curl helper, while the loopback callback and the
 * RDP stream are awaited.
 */
#include "remote/rdp/auth/aad.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/own_listener.hpp"
#include "core/utf8_util.hpp"
#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/credssp/aad.hpp"

namespace velmora::rdp::auth {

namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

// There is no Content-Length, so the browser learns where the page ends from the connection
// closing, which acquire_token does right after writing it.
constexpr std::string_view kCallbackPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<html><body>Azure sign-in complete. You can close this page.</body></html>";

[[noreturn]] void auth_fail(std::string message) { throw RdpProtocolError(RdpError::Authentication, std::move(message)); }

std::string b64url_text(std::string_view s) { return auth::base64url(ByteView((const std::uint8_t*)s.data(), s.size())); }

std::string sha256_b64url(std::string_view s) {
    std::uint8_t d[32];
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
    return auth::base64url(ByteView(d, len));
}

// The result has no padding: 32 random bytes become 43 characters, the shortest length PKCE
// accepts for a verifier.
std::string random_b64url(std::size_t n) { return auth::base64url(security::random_bytes(n)); }

// Curl's write callback, called for each chunk of the body. Returning a count other than the one
// passed in makes curl abort the transfer, so the full size is reported.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// One request with a client of default settings; the status is not examined.
// Returns the body, or throws the transport's text formatted into `what`.
std::string http(const std::string& url, const std::string* form, const char* what) {
    CURL* c = curl_easy_init();
    if (!c) auth_fail(fmt::format(fmt::runtime(what), "curl_easy_init failed"));
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Keeps curl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    own_listener::CurlGuard guard;
    own_listener::refuse_in(c, url, guard);
    if (form) {
        // Curl stores only the pointer to the form, so the caller's string must stay alive and
        // unchanged until the transfer ends. Setting the fields also turns the request into a
        // POST; with a null form it stays a GET.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(form->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
        // The handle is already freed, but curl_easy_strerror returns static text and the guard is
        // a local, so both can still be read.
        auth_fail(fmt::format(fmt::runtime(what), guard.refused ? own_listener::kUrlRefusal : curl_easy_strerror(rc)));
    }
    return body;
}

// `what` is a runtime format string with one {} for the parser's message; the same holds for the
// one given to http.
json parse_body(const std::string& body, const char* what) {
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        auth_fail(fmt::format(fmt::runtime(what), e.what()));
    }
}

// A body that is no object, a missing field and a value of another type all end in the same error.
// As http ignores the status, a JSON error reply also ends here unless the caller looks for an
// error field first.
std::string read_string(const json& j, const char* field) {
    if (j.is_object()) {
        auto it = j.find(field);
        if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    auth_fail(fmt::format("Azure response is missing field {}", field));
}

// Gives a key number as a JWK does: big-endian bytes without leading zeros, in base64url. The
// exponent 65537 is the bytes 01 00 01 and becomes "AQAB". OpenSSL allocates the number because bn
// starts out null, so it is freed here.
std::string bn_b64url(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) auth_fail("failed to generate PoP key: no key parameter");
    Bytes b(std::size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_free(bn);
    return auth::base64url(b);
}

std::string exchange_code(const AadSettings& s, const AadEndpoints& ep, const std::string& kid, const std::string& code,
                          const std::string& redirect, const std::string& verifier, const std::string& scope) {
    std::string req_cnf = b64url_text(json{{"kid", kid}}.dump());
    std::string form = "grant_type=authorization_code&client_id=" + percent_encode(s.client_id) +
                       "&code=" + percent_encode(code) + "&redirect_uri=" + percent_encode(redirect) +
                       "&code_verifier=" + percent_encode(verifier) + "&scope=" + percent_encode(scope) +
                       "&token_type=pop&req_cnf=" + percent_encode(req_cnf);
    json j = parse_body(http(ep.token_endpoint, &form, "failed to request Azure token: {}"),
                        "failed to parse Azure token: {}");
    // Looked at before the token, so that a refusal shows Azure's own explanation and not just a
    // missing access_token.
    if (j.is_object()) {
        auto it = j.find("error_description");
        if (it != j.end() && it->is_string())
            auth_fail(fmt::format("Azure refused to issue a token: {}", it->get<std::string>()));
    }
    return read_string(j, "access_token");
}

}  // namespace

// Defined here so that the header needs only a forward declaration of the key type and no OpenSSL
// include.
void PkeyFree::operator()(evp_pkey_st* k) const noexcept { EVP_PKEY_free(k); }

std::string base64url(ByteView bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Each full group of three bytes makes a 24-bit number, read as four 6-bit indexes from the
    // top. Writing the test as i + 2 < size avoids unsigned underflow for inputs shorter than
    // three bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    // One byte left over gives two characters and two give three, with the unused low bits zero.
    // No '=' is added, as JWT and PKCE require; empty input gives an empty string.
    if (bytes.size() - i == 1) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// "pc1.corp.example" gives "pc1". Without a dot, find returns npos and substr keeps the whole
// name.
std::string short_hostname(std::string_view host) { return std::string(host.substr(0, host.find('.'))); }

// The hash is taken over the JSON text itself, so the members must stay in the order e, kty, n
// with no whitespace, as a JWK thumbprint demands. The json alias is ordered_json, which keeps
// insertion order; reordering these assignments changes the key id.
std::string build_kid(std::string_view e, std::string_view n) {
    json thumb;
    thumb["e"] = std::string(e);
    thumb["kty"] = "RSA";
    thumb["n"] = std::string(n);
    return b64url_text(json{{"kid", sha256_b64url(thumb.dump())}}.dump());
}

std::string percent_encode(std::string_view text) {
    std::string out;
    // The unsigned type matters twice: isalnum is undefined for negative values, and fmt prints an
    // unsigned char as a number. "a/b c" becomes "a%2Fb%20c", and UTF-8 text is escaped byte by
    // byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string parse_callback(std::string_view request, std::string_view state) {
    std::string text = utf8_util::to_lossy(request);
    std::string target;
    {
        std::size_t pos = 0;
        // Takes the second word of the request line: "GET /?code=abc&state=xyz HTTP/1.1" yields
        // "/?code=abc&state=xyz". A request with fewer words leaves the target empty and later
        // fails the state check.
        for (int word = 0; word < 2; ++word) {
            while (pos < text.size() && std::isspace((unsigned char)text[pos])) ++pos;
            std::size_t end = pos;
            while (end < text.size() && !std::isspace((unsigned char)text[end])) ++end;
            if (word == 1) target = text.substr(pos, end - pos);
            pos = end;
        }
    }
    std::optional<std::string> code, got_state, error;
    std::size_t q = target.find('?');
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // Having start one past the end marks the last piece as done, so an empty query or a trailing
    // '&' costs one empty piece, which is skipped for having no '='. If code or state is repeated,
    // the last one counts.
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t amp = query.find('&', start);
        std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        start = amp == std::string::npos ? query.size() + 1 : amp + 1;
        std::size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        std::string name = piece.substr(0, eq), value = piece.substr(eq + 1);
        if (name == "code") code = value;
        else if (name == "state") got_state = value;
        else if (name == "error") {
            // The description wins over the short error code in either order: error=access_denied
            // with error_description=User+cancelled reports "User cancelled".
            if (!error) error = value;
        } else if (name == "error_description") {
            std::replace(value.begin(), value.end(), '+', ' ');
            error = value;
        }
    }
    if (error) auth_fail(fmt::format("Azure sign-in was rejected: {}", *error));
    // The state ties the callback to the sign-in begun by this call, so the code is not used
    // unless it matches.
    if (!got_state || *got_state != state) auth_fail("Azure callback state mismatch");
    if (!code) auth_fail("Azure callback is missing the authorization code");
    return *code;
}

AadEndpoints fetch_endpoints(const AadSettings& s) {
    std::string url = fmt::format("{}/{}/v2.0/.well-known/openid-configuration", s.authority_url, s.tenant);
    json j = parse_body(http(url, nullptr, "failed to fetch Azure configuration: {}"),
                        "failed to parse Azure configuration: {}");
    return {read_string(j, "authorization_endpoint"), read_string(j, "token_endpoint")};
}

// The arguments are taken by value because the coroutine suspends while the user signs in, and
// references could outlive what they point to.
Task<std::string> acquire_token(AadSettings s, AadEndpoints ep, std::string kid, BrowserOpener open) {
    auto exec = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(exec);
    try {
        // Port 0 lets the system pick a free port. It must be bound and listening before the
        // browser opens, because the redirect address contains the port and the callback may come
        // at once.
        asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(at.protocol());
        acceptor.bind(at);
        acceptor.listen(1);
    } catch (const boost::system::system_error& e) {
        auth_fail(fmt::format("failed to start local callback listener: {}", e.code().message()));
    }
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) auth_fail(fmt::format("failed to read callback port: {}", ec.message()));
    std::string redirect = fmt::format("http://localhost:{}", local.port());
    // Only the hash of the verifier goes into the browser's address; the verifier itself is first
    // sent with the code in exchange_code. State and challenge need no escaping in the URL, as
    // base64url uses only characters that are allowed there.
    std::string verifier = random_b64url(32);
    std::string challenge = sha256_b64url(verifier);
    std::string state = random_b64url(32);
    std::string scope = "ms-device-service://" + s.resource_host + "/name/" + short_hostname(s.host) +
                        "/user_impersonation";
    std::string url = fmt::format(
        "{}?client_id={}&response_type=code&redirect_uri={}&response_mode=query&scope={}&state={}&code_challenge={}"
        "&code_challenge_method=S256",
        ep.authorization_endpoint, percent_encode(s.client_id), percent_encode(redirect), percent_encode(scope), state,
        challenge);
    try {
        open(url);
    } catch (const std::exception& e) {
        auth_fail(fmt::format("failed to open browser: {}", e.what()));
    }
    auto [aec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) auth_fail(fmt::format("failed to accept Azure callback: {}", aec.message()));
    std::string request(8192, '\0');
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (rec) auth_fail(fmt::format("failed to read Azure callback: {}", rec.message()));
    request.resize(n);
    // The result is ignored on purpose: the request has already been read, so a browser that
    // closes early does not spoil the sign-in.
    co_await asio::async_write(sock, asio::buffer(kCallbackPage), asio::as_tuple(asio::use_awaitable));
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    acceptor.close(ec);
    std::string code = parse_callback(request, state);
    // The token request must repeat the redirect address used for the authorization, so the same
    // string is passed on.
    co_return exchange_code(s, ep, kid, code, redirect, verifier, scope);
}

std::string fetch_nonce(const std::string& token_endpoint) {
    std::string form = "grant_type=srv_challenge";
    json j = parse_body(http(token_endpoint, &form, "failed to request Azure nonce: {}"),
                        "failed to parse Azure nonce: {}");
    return read_string(j, "Nonce");
}

Task<AadIdentity> acquire_identity(AadSettings s, BrowserOpener open) {
    AadIdentity id;
    id.key.reset(EVP_RSA_gen(2048));
    if (!id.key) auth_fail("failed to generate PoP key: RSA key generation failed");
    id.jwk_e = bn_b64url(id.key.get(), OSSL_PKEY_PARAM_RSA_E);
    id.jwk_n = bn_b64url(id.key.get(), OSSL_PKEY_PARAM_RSA_N);
    id.kid = build_kid(id.jwk_e, id.jwk_n);
    AadEndpoints ep = fetch_endpoints(s);
    // The settings are copied, not moved, since the host names are still needed below.
    id.access_token = co_await acquire_token(s, ep, id.kid, std::move(open));
    // Asked for after the browser step, so the time the user spends signing in does not count
    // against the nonce's age.
    id.aad_nonce = fetch_nonce(ep.token_endpoint);
    id.short_host = short_hostname(s.host);
    id.resource_host = s.resource_host;
    co_return id;
}

std::string build_assertion(const AadIdentity& id, std::string_view server_nonce) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) auth_fail("failed to read system time: clock before the epoch");
    auto ts = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    json header;
    header["alg"] = "RS256";
    header["kid"] = id.kid;
    // Every value goes through the JSON writer: the server's nonce is outside
    // input and must not be able to add claims.
    json jwk;
    jwk["kty"] = "RSA";
    jwk["e"] = id.jwk_e;
    jwk["n"] = id.jwk_n;
    json payload;
    payload["ts"] = std::to_string(ts);
    payload["at"] = id.access_token;
    // Names the same device as the scope requested in acquire_token, without its
    // "/user_impersonation" ending; the two must be changed together.
    payload["u"] = "ms-device-service://" + id.resource_host + "/name/" + id.short_host;
    payload["nonce"] = std::string(server_nonce);
    payload["cnf"] = json{{"jwk", jwk}};
    // A string holding JSON, not a nested object. This nonce comes from the token endpoint,
    // whereas "nonce" above is the one the RDP server sent.
    payload["client_claims"] = json{{"aad_nonce", id.aad_nonce}}.dump();
    // With the replace handler, ill-formed UTF-8 becomes U+FFFD; the default would throw a JSON
    // exception, which run_aad does not catch.
    auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string input = b64url_text(dump(header)) + "." + b64url_text(dump(payload));

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    Bytes sig;
    // The first EVP_DigestSign call, without a buffer, only reports the largest signature size,
    // and the second signs and sets the real length, hence the two resizes. A null context skips
    // the calls and is harmless to free.
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, id.key.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, (const unsigned char*)input.data(), input.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, sig.data(), &len, (const unsigned char*)input.data(), input.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) auth_fail("failed to sign rdp_assertion: RSA signing failed");
    return input + "." + base64url(sig);
}

namespace {

Task<void> run_aad(RdpStream& stream, AadSettings settings, BrowserOpener open) {
    std::optional<std::string> failure;
    try {
        AadIdentity id = co_await acquire_identity(std::move(settings), std::move(open));
        std::string nonce = aad::parse_server_nonce(co_await read_terminated(stream));
        co_await send(stream, aad::build_authentication_request(build_assertion(id, nonce)));
        aad::parse_authentication_result(co_await read_terminated(stream));
    } catch (const RdpProtocolError& e) {
        // Authentication errors pass unchanged. Protocol errors of another kind, such as from
        // reading or parsing the server's messages, keep their text but are thrown again below as
        // Authentication.
        if (e.kind == RdpError::Authentication) throw;
        failure = e.message;
    }
    if (failure) auth_fail(*failure);
}

}  // namespace

// Not a coroutine itself: the missing client id fails at the call, before
// anything is sent or requested.
Task<void> authenticate_aad(RdpStream& stream, AadSettings settings, BrowserOpener open) {
    if (settings.client_id.empty()) auth_fail("server selected Azure AD authentication but no client ID is configured");
    // An empty tenant overrides the default in AadSettings and would leave a gap in the path that
    // fetch_endpoints builds.
    if (settings.tenant.empty()) settings.tenant = "common";
    return run_aad(stream, std::move(settings), std::move(open));
}

}  // namespace velmora::rdp::auth
