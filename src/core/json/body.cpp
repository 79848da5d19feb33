/*
 * Decides whether a content type counts as JSON and builds the refusals that decode_body returns.
 * The type is tested before parsing, so a body under another type is never read; after a failed
 * decode, the error's category picks the status.
 */
#include "core/json/body.hpp"

#include <cctype>

namespace velmora::json {
namespace {

// The unsigned char casts are needed because isspace is undefined for negative values, which a
// plain char can hold.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Since '/' is refused here, "application/a/json", split at its first slash, fails on the
        // subtype "a/json".
        if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    // With no ';', find gives npos and substr keeps the whole value.
    std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
    const std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    // The last '+' decides: "a+b+json" passes, "json+xml" does not.
    const std::size_t plus = subtype.rfind('+');
    return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

BodyRejection content_type_rejection() {
    return {415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection body_rejection(const DecodeError& e) {
    // Syntax and Eof both fall through to 400.
    if (e.category() == ErrorCategory::Data) {
        return {422, "Failed to deserialize the JSON body into the target type: " + e.with_path()};
    }
    return {400, "Failed to parse the request body as JSON: " + e.with_path()};
}

}  // namespace velmora::json
