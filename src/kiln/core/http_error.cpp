/*
 * Builds the error values and header list of the HTTP layer, and the texts that describe them. A
 * factory picks a kind, and the constructor derives the message from kind, status and payload
 * through text_of, so the wording for callers lives in one switch; debug renders the same fields a
 * second way, for diagnosis. Header entries sit in a plain vector searched linearly, with
 * same_name as the one rule for matching names. The two value checks only report a verdict and
 * leave throwing to the caller.
 */
#include "kiln/core/http_error.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

namespace velmora::kiln_core {
namespace {

// Comparing sizes first bounds strncasecmp, since a string_view need not end in a NUL, and keeps a
// prefix such as "Content" from matching "Content-Type".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* reason(std::uint16_t s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 529: return "Site Overloaded";
        default: return nullptr;
    }
}

std::string text_of(http_client::Error::Kind kind, std::uint16_t status, const std::string& payload) {
    using K = http_client::Error::Kind;
    switch (kind) {
        case K::Protocol: return "Http error: " + payload;
        case K::InvalidStatusCode: return "Invalid status code: " + status_text(status);
        case K::InvalidStatusCodeWithMessage:
        case K::InvalidStatusCodeWithDetails:
            return "Invalid status code " + status_text(status) + " with message: " + payload;
        case K::InvalidHeaderValue: return "Header value outside of legal range: " + payload;
        case K::NoHeaders: return "Request in error state, cannot access headers";
        case K::StreamEnded: return "Stream ended";
        case K::InvalidContentType:
            // Dumping through JSON quotes the value and escapes control characters. The replace
            // handler substitutes U+FFFD for invalid UTF-8, where the default handler would throw
            // while this error is being built.
            return "Invalid content type was returned: " +
                   nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case K::Instance: return "Http client error: " + payload;
    }
    return payload;
}

}  // namespace

// The first match wins when a name was appended twice. The view points into the stored entry, so
// it must not outlive the map or a later change to it.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
    for (const auto& [k, v] : entries_) {
        if (same_name(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// The new entry goes to the end, not to the old position: setting "a" on A, B, a leaves B, a.
void HeaderMap::set(std::string name, std::string value) {
    remove(name);
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return same_name(e.first, name); });
}

// A code missing from the table yields the bare number: 404 gives "404 Not Found", 599 gives
// "599".
std::string status_text(std::uint16_t status) {
    const char* r = reason(status);
    return r ? std::to_string(status) + " " + r : std::to_string(status);
}

bool valid_header_value(std::string_view value) noexcept {
    // Reading bytes as unsigned keeps those from 128 up out of the c < 32 test, so UTF-8 text
    // passes here while visible_ascii refuses it. An empty value passes both.
    for (unsigned char c : value) {
        if ((c < 32 && c != '\t') || c == 127) return false;
    }
    return true;
}

bool visible_ascii(std::string_view value) noexcept {
    for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 32 && c < 127))) return false;
    }
    return true;
}

namespace http_client {

// The base is initialised first, so text_of reads the payload before it is moved into payload_.
Error::Error(Kind kind, std::uint16_t status, std::string payload)
    : velmora::Error(text_of(kind, status, payload)), kind_(kind), status_(status), payload_(std::move(payload)) {}

Error Error::invalid_status_with_details(std::uint16_t status, HeaderMap headers, std::string body) {
    Error e(Kind::InvalidStatusCodeWithDetails, status, std::move(body));
    // The constructor takes no headers, so they are attached here; the other factories leave
    // headers_ unset.
    e.headers_ = std::move(headers);
    return e;
}

std::string Error::debug() const {
    // Indexed by the numeric value of Kind, so the order must match the enum exactly.
    static const char* names[] = {"Protocol", "InvalidStatusCode", "InvalidStatusCodeWithMessage",
                                  "InvalidStatusCodeWithDetails", "InvalidHeaderValue", "NoHeaders",
                                  "StreamEnded", "InvalidContentType", "Instance"};
    std::string out = names[static_cast<int>(kind_)];
    switch (kind_) {
        case Kind::NoHeaders:
        case Kind::StreamEnded: return out;
        case Kind::InvalidStatusCode: return out + "(" + std::to_string(status_) + ")";
        case Kind::InvalidStatusCodeWithMessage:
            return out + "(" + std::to_string(status_) + ", " + nlohmann::json(payload_).dump() + ")";
        case Kind::InvalidStatusCodeWithDetails: {
            out += " { status: " + std::to_string(status_) + ", headers: [";
            bool first = true;
            // Both branches yield a vector by value, and the loop keeps that temporary alive. Only
            // k is printed, which keeps credentials in header values out of logs.
            for (const auto& [k, v] : headers_ ? headers_->entries() : std::vector<HeaderMap::Entry>{}) {
                out += (first ? "" : ", ") + k;
                first = false;
            }
            return out + "], body: " +
                   nlohmann::json(payload_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }";
        }
        default:
            return out + "(" + nlohmann::json(payload_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    }
}

}  // namespace http_client
}  // namespace velmora::kiln_core
