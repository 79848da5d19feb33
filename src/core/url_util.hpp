// Reading of URLs the way browsers read them (the WHATWG URL Standard) for the
// parts the program looks at: scheme, host, path, query and fragment of an
// absolute URL of any scheme, and the name-value pairs of a form-encoded query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::url_util {

struct Url {
    std::string scheme;  // lower-cased
    bool authority = false;               // "//" after the scheme
    std::optional<std::string> userinfo;  // "user" or "user:password"
    std::string host;    // empty without an authority
    std::optional<std::string> port;      // as written, when given
    std::string path;
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"
};

// An absolute URL, or none when `text` is not one. Leading and trailing C0
// controls and spaces are dropped and tabs and line breaks removed first.
std::optional<Url> parse(std::string_view text);

// The URL written back: scheme and host in lower case, a special scheme's
// default port dropped, an empty path of a URL with a host written as "/".
std::string serialize(const Url& url);

// application/x-www-form-urlencoded: pairs split at "&", name and value at the
// first "=", "+" read as a space, percent-escapes decoded (a broken escape
// stays as it is), ill-formed UTF-8 replaced by U+FFFD; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// The value of the first pair named `name`, or none.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

}  // namespace velmora::url_util
