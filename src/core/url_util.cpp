#include "core/url_util.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/utf8_util.hpp"

namespace velmora::url_util {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> part(CURLU* h, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(h, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
}

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool scheme_char(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
    return utf8_util::to_lossy(out);
}

// A URL whose scheme is not followed by "//" has an opaque path: the rest up
// to "?" or "#", no host.
std::optional<Url> parse_opaque(std::string scheme, std::string_view rest) {
    Url url;
    url.scheme = std::move(scheme);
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
    if (colon == 0 || colon >= input.size() || input[colon] != ':') return std::nullopt;
    std::string scheme = input.substr(0, colon);
    for (char& c : scheme) c = lower(c);
    std::string_view rest = std::string_view(input).substr(colon + 1);
    if (!rest.starts_with("//")) return parse_opaque(std::move(scheme), rest);

    // An empty authority is allowed outside the special schemes; curl wants a
    // host, so it reads the URL with a stand-in one.
    const bool no_host = rest.size() == 2 || rest.find_first_of("/?#", 2) == 2;
    if (no_host) input.insert(colon + 3, "h");

    CurlUrl h(curl_url());
    if (!h) return std::nullopt;
    constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS;
    if (curl_url_set(h.get(), CURLUPART_URL, input.c_str(), flags) != CURLUE_OK) return std::nullopt;
    Url url;
    url.scheme = std::move(scheme);
    if (!no_host) url.host = part(h.get(), CURLUPART_HOST).value_or("");
    url.path = part(h.get(), CURLUPART_PATH).value_or("");
    url.query = part(h.get(), CURLUPART_QUERY);
    url.fragment = part(h.get(), CURLUPART_FRAGMENT);
    return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (;;) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
    for (auto& [n, v] : form_pairs(query))
        if (n == name) return std::move(v);
    return std::nullopt;
}

}  // namespace velmora::url_util
