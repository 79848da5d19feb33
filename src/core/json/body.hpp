// Request bodies of the local HTTP API: the content type must be JSON, the
// body must decode into the route's record (or list of records), and a body
// that does not is refused before any handler runs, as plain text:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: <error>"        (not JSON)
//   422 "Failed to deserialize the JSON body into the target type: <error>"
// where <error> is "path: message at line L column C" (no path for the top level).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/json/codec.hpp"

namespace velmora::json {

struct BodyRejection {
    unsigned status;   // HTTP status
    std::string text;  // plain-text body
};

// application/json, or any application/*+json, parameters allowed.
bool is_json_content_type(std::string_view content_type);
BodyRejection content_type_rejection();
BodyRejection body_rejection(const DecodeError& e);

template <class T>
std::variant<T, BodyRejection> decode_body(std::string_view content_type, std::string_view body) {
    if (!is_json_content_type(content_type)) return content_type_rejection();
    T out{};
    TextReader r(body, true);
    try {
        r.run([&] { read(r, out); });
    } catch (const DecodeError& e) {
        return body_rejection(e);
    }
    return out;
}

}  // namespace velmora::json
