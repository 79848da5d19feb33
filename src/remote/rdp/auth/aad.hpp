// Azure AD sign-in for RDSAAD: a proof-of-possession key, the tenant's
// endpoints, the browser sign-in with PKCE on a loopback listener, the token
// and nonce, and the signed rdp_assertion sent to the server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol/rdp/core/transport.hpp"

struct evp_pkey_st;

namespace velmora::rdp::auth {

struct AadSettings {
    std::string client_id;  // empty: not configured
    std::string tenant = "common";
    std::string host;
    // Where the sign-in goes; the tests point them at local fakes.
    std::string authority_url = "https://login.microsoftonline.com";
    std::string resource_host = "termsrv.wvd.microsoft.com";
};

struct AadEndpoints {
    std::string authorization_endpoint;
    std::string token_endpoint;
};

struct PkeyFree {
    void operator()(evp_pkey_st* k) const noexcept;
};

struct AadIdentity {
    std::unique_ptr<evp_pkey_st, PkeyFree> key;
    std::string kid, jwk_e, jwk_n;
    std::string access_token;
    std::string aad_nonce;
    std::string short_host;
    std::string resource_host;
};

// Opens a web address in the user's browser (the desktop shell's opener).
using BrowserOpener = std::function<void(const std::string& url)>;

std::string base64url(ByteView bytes);
std::string short_hostname(std::string_view host);
std::string build_kid(std::string_view e, std::string_view n);
std::string percent_encode(std::string_view text);
// The authorization code of the browser's callback request; the errors of a
// rejected, mismatched or incomplete callback.
std::string parse_callback(std::string_view request, std::string_view state);

AadEndpoints fetch_endpoints(const AadSettings& settings);
Task<std::string> acquire_token(AadSettings settings, AadEndpoints endpoints, std::string kid, BrowserOpener open);
std::string fetch_nonce(const std::string& token_endpoint);
Task<AadIdentity> acquire_identity(AadSettings settings, BrowserOpener open);
std::string build_assertion(const AadIdentity& identity, std::string_view server_nonce);

// The whole RDSAAD exchange; every failure comes out with kind Authentication.
Task<void> authenticate_aad(RdpStream& stream, AadSettings settings, BrowserOpener open);

}  // namespace velmora::rdp::auth
