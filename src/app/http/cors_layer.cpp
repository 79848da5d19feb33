/*
 * Decides which web origins and hosts may use the listener. One half answers preflight requests
 * and adds the allow headers to other answers; the other half refuses requests by their Host,
 * Origin and Sec-Fetch-Site headers. Both read one policy, built from the configured allow-list on
 * first use: whole origins are compared as written, while their authorities are kept in lower case
 * for the Host check.
 */
#include "app/http/cors_layer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "base/config/app_toml.hpp"
#include "app/http/auth_layer.hpp"
#include "app/http/text_list.hpp"
#include "core/error.hpp"
#include "core/utf8_scan.hpp"

namespace velmora::http {
namespace {

constexpr std::string_view kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "content-type,authorization";
constexpr std::string_view kMaxAge = "3600";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Tab passes, but other control bytes do not, CR and LF among them, so an accepted value cannot
// end its header line early. Bytes from 0x80 up pass, and an empty value is refused.
bool valid_header_value(std::string_view value) {
    if (value.empty()) return false;
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
    }
    return true;
}

// ASCII only, as header names and hosts are: no call into the locale per byte.
using boost::beast::iequals;

std::string lower(std::string_view text) {
    std::string out;
    utf8_util::ascii_lower_into(out, text);
    return out;
}

// host[:port] of an origin such as "https://velmora.localhost".
std::string_view origin_authority(std::string_view origin) {
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = origin.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

// The front-end development servers (ports 15173 and 9000 on this machine).
// Any local program can listen there, so they are trusted only on request.
bool dev_origin(std::string_view origin) {
    auto authority = origin_authority(origin);
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || !origin.starts_with("http://")) return false;
    auto host = authority.substr(0, colon);
    auto port = authority.substr(colon + 1);
    return (host == "localhost" || host == "127.0.0.1") && (port == "15173" || port == "9000");
}

bool dev_origins_enabled() {
    const char* flag = std::getenv("VELMORA_DEV_ORIGINS");
    return flag && std::string_view(flag) == "1";
}

struct OriginPolicy {
    std::vector<std::string> origins;
    std::unordered_set<std::string> authorities;  // lower-case
};

// Built once, on the first call, so a later change of the environment variable has no effect until
// a restart. The static's initialisation is thread-safe, and the result is only read afterwards.
const OriginPolicy& policy() {
    static const OriginPolicy p = [] {
        OriginPolicy out;
        const bool dev = dev_origins_enabled();
        for (auto origin : split_list(kAllowOrigins)) {
            if (dev_origin(origin) && !dev) continue;
            // The list never widens to every origin.
            if (!valid_header_value(origin) || origin == "*" || origin == "null") {
                fatal("invalid origin in the cross-origin allow-list: " + std::string(origin));
            }
            out.origins.emplace_back(origin);
            // An entry without a scheme still counts as an origin, but it adds no host for the
            // Host check.
            if (auto authority = origin_authority(origin); !authority.empty()) {
                out.authorities.insert(lower(authority));
            }
        }
        return out;
    }();
    return p;
}

}  // namespace

namespace cors_layer {

// Compared byte for byte: case, an explicit port or a trailing slash in a list entry makes it a
// different origin.
bool origin_allowed(std::string_view origin) {
    auto& origins = policy().origins;
    return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool is_preflight(const Request& req) {
    return req.method == Method::options && req.header("access-control-request-method").has_value();
}

Response preflight(const Request& req) {
    // The status is 200 for an unlisted origin too; it is the absence of the allow headers that
    // makes the browser hold the real request back.
    Response resp{200, {}, {}, {}};
    auto origin = req.header("origin");
    if (origin && origin_allowed(*origin)) {
        resp.headers.emplace_back("access-control-allow-origin", std::string(*origin));
        resp.headers.emplace_back("access-control-allow-methods", std::string(kAllowMethods));
        resp.headers.emplace_back("access-control-allow-headers", std::string(kAllowHeaders));
        resp.headers.emplace_back("access-control-max-age", std::string(kMaxAge));
    }
    // Sent on both outcomes, since the answer depends on these request headers and a cache must
    // not give one origin's answer to another.
    resp.headers.emplace_back("vary", std::string(kVary));
    return resp;
}

// Appends and does not replace, so calling this twice on one answer would duplicate both headers.
void decorate(const Request& req, Response& resp) {
    auto origin = req.header("origin");
    if (origin && origin_allowed(*origin)) {
        resp.headers.emplace_back("access-control-allow-origin", std::string(*origin));
    }
    resp.headers.emplace_back("vary", std::string(kVary));
}

}  // namespace cors_layer

namespace origin_guard {

namespace {

// "127.0.0.1", "localhost" or "[::1]" with the listener's port.
bool names_listener(std::string_view authority, std::uint16_t port) {
    // Eight bytes hold the colon and the at most five digits of a 16-bit port, so the conversion
    // cannot run out of room.
    char suffix[8] = {':'};
    auto end = std::to_chars(suffix + 1, suffix + sizeof suffix, port).ptr;
    auto tail = std::string_view(suffix, static_cast<std::size_t>(end - suffix));
    // The colon belongs to the compared tail: for port 8080, "localhost:8080" leaves "localhost",
    // while "localhost:18080" does not match. A bare ":8080" is refused for having no host.
    if (authority.size() <= tail.size() || !authority.ends_with(tail)) return false;
    auto bare = authority.substr(0, authority.size() - tail.size());
    return iequals(bare, "127.0.0.1") || iequals(bare, "localhost") || iequals(bare, "[::1]");
}

// The listener's own origin is same-origin: some WebSocket clients send it.
bool own_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    return origin.size() > scheme.size() && iequals(origin.substr(0, scheme.size()), scheme) &&
           names_listener(origin.substr(scheme.size()), port);
}

}  // namespace

std::optional<Response> check(const Request& req, std::uint16_t port) {
    auto host = req.header("host");
    // An allowed origin's authority counts as well, with its port if the list gives one; a request
    // without a Host header is refused.
    bool host_ok = host && (names_listener(*host, port) || policy().authorities.count(lower(*host)) != 0);
    if (!host_ok) return refusal(403, 403, "forbidden host");

    auto origin = req.header("origin");
    // False also when no Origin was sent. That alone refuses nothing, but the cross-site check
    // below then has no allowed origin to excuse the request.
    bool origin_ok = origin && (cors_layer::origin_allowed(*origin) || own_origin(*origin, port));
    if (origin && !origin_ok) return refusal(403, 403, "forbidden origin");
    auto site = req.header("sec-fetch-site");
    if (site && *site == "cross-site" && !origin_ok) return refusal(403, 403, "forbidden origin");
    return std::nullopt;
}

}  // namespace origin_guard
}  // namespace velmora::http
