/*
 * Splits URLs into parts, puts them together again and reads form-encoded queries. Parsing cleans
 * the input and cuts off the scheme itself; what has no "//" after it is split by hand, the rest
 * by curl. Serializing works from the parts alone and normalises on the way, so its output can
 * differ from the text that was parsed. Query strings are kept encoded in the parts and are
 * decoded only by the form functions.
 */
#include "core/url_util.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/utf8_util.hpp"

namespace velmora::url_util {

namespace {

// Lets parse return from anywhere without leaking the curl handle.
struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies one part out of the handle. curl allocates the string it hands over, so it is given back
// with curl_free; a part the URL lacks comes back as nullopt.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(h, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as spaces.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// ASCII only, whatever the locale; other bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool scheme_char(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The value of a hex digit, or -1 for another character.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a%20b+c" becomes "a b c". A "%" without two hex digits behind it is kept as it stands, so "%zz"
// stays "%zz".
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Judged as UTF-8 only after all escapes are decoded, since one character may be spread over
    // several of them.
    return utf8_util::to_lossy(out);
}

// A URL whose scheme is not followed by "//" has an opaque path: the rest up
// to "?" or "#", no host.
std::optional<Url> parse_opaque(std::string scheme, std::string_view rest) {
    Url url;
    url.scheme = std::move(scheme);
    // The fragment is cut off first, because a "?" behind the "#" belongs to it. "about:blank?q#f"
    // gives path "blank", query "q" and fragment "f".
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.path = std::string(rest);
    return url;
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    // The scheme: a letter, then letters, digits, "+", "-", ".", then ":".
    std::size_t colon = 0;
    while (colon < input.size() && scheme_char(input[colon], colon == 0)) ++colon;
    // Text without a scheme, such as a relative path, is no URL here. The size is tested before
    // the character is read.
    if (colon == 0 || colon >= input.size() || input[colon] != ':') return std::nullopt;
    std::string scheme = input.substr(0, colon);
    for (char& c : scheme) c = lower(c);
    std::string_view rest = std::string_view(input).substr(colon + 1);
    if (!rest.starts_with("//")) return parse_opaque(std::move(scheme), rest);

    // An empty authority is allowed outside the special schemes; curl wants a
    // host, so it reads the URL with a stand-in one (the only one it takes in
    // a file URL).
    const bool no_host = rest.size() == 2 || rest.find_first_of("/?#", 2) == 2;
    if (no_host) input.insert(colon + 3, "localhost");

    CurlUrl h(curl_url());
    if (!h) return std::nullopt;
    // Accept schemes curl has no transfer for, accept spaces, and leave "." and ".." segments in
    // the path.
    constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
    if (curl_url_set(h.get(), CURLUPART_URL, input.c_str(), flags) != CURLUE_OK) return std::nullopt;
    Url url;
    url.scheme = std::move(scheme);
    url.authority = true;
    if (!no_host) {
        url.host = part(h.get(), CURLUPART_HOST).value_or("");
        url.port = part(h.get(), CURLUPART_PORT);
        auto user = part(h.get(), CURLUPART_USER);
        auto password = part(h.get(), CURLUPART_PASSWORD);
        // Either half may be missing: a password alone gives ":password", a user alone has no
        // colon.
        if (user || password) url.userinfo = user.value_or("") + (password ? ":" + *password : "");
    }
    url.path = part(h.get(), CURLUPART_PATH).value_or("");
    url.query = part(h.get(), CURLUPART_QUERY);
    url.fragment = part(h.get(), CURLUPART_FRAGMENT);
    // curl drops an empty query or fragment; the URL keeps them.
    const auto hash = input.find('#');
    if (!url.fragment && hash != std::string::npos) url.fragment = "";
    // Only a "?" before the "#" starts a query. Without a "#", hash is npos and a "?" at any
    // position counts.
    if (!url.query && input.find('?') < hash) url.query = "";
    return url;
}

namespace {

// Percent-encodes the bytes the URL Standard's encode set for a part names:
// C0 controls, space, non-ASCII bytes and `extra`.
std::string encode_part(std::string_view text, std::string_view extra) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // "%" is in none of the sets passed in, so existing escapes are not encoded twice. A space
        // becomes "%20", and a two-byte character becomes two escapes.
        if (b <= 0x20 || b >= 0x7F || extra.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string serialize(const Url& url) {
    std::string out = url.scheme + ":";
    const bool authority = url.authority;
    if (authority) {
        out += "//";
        // Written as stored, without encoding, unlike path, query and fragment.
        if (url.userinfo) out += *url.userinfo + "@";
        for (char c : url.host) out += lower(c);
        const bool default_port = url.port && ((url.scheme == "http" && *url.port == "80") ||
                                               (url.scheme == "https" && *url.port == "443"));
        if (url.port && !default_port) out += ":" + *url.port;
    }
    // An empty path becomes "/" only behind a host; without one it stays empty.
    out += authority && url.path.empty() && !url.host.empty() ? "/" : encode_part(url.path, "\"#<>?`{}");
    // Appended one by one: "?" + the encoded part makes gcc 12 at -O3 warn falsely
    // in that operator's insert at the front.
    if (url.query) out.append("?").append(encode_part(*url.query, "\"#<>'"));
    if (url.fragment) out.append("#").append(encode_part(*url.fragment, "\"<>`"));
    return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (;;) {
        auto amp = query.find('&');
        // Without a further "&", amp is npos and the piece is all that remains. Pieces are split
        // before decoding, so an encoded "%26" stays part of its value.
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            // Only the first "=" divides: "a=1&&b&c=d=e" gives ("a", "1"), ("b", "") and ("c",
            // "d=e"), the empty piece being skipped.
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
    // The first pair of that name wins. The pairs are a temporary that lasts for the loop, so the
    // value can be moved out.
    for (auto& [n, v] : form_pairs(query))
        if (n == name) return std::move(v);
    return std::nullopt;
}

}  // namespace velmora::url_util
