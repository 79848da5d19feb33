/*
 * Turns a builder's settings into a shared client and makes POST requests from it. Building stops
 * on a recorded failure, runs the extension step, adds the credential header, then freezes the URL
 * and headers behind shared constants. A request copies those headers once its joined address
 * parses.
 */
#include "kiln/core/client.hpp"

#include <curl/curl.h>

namespace velmora::kiln_core {

std::pair<std::string, std::string> make_auth_header(std::string_view key) {
    if (!valid_header_value(key)) throw http_client::Error::invalid_header_value("failed to parse header value");
    return {"authorization", "Bearer " + std::string(key)};
}

std::optional<std::pair<std::string, std::string>> ApiKey::into_header() const {
    switch (kind_) {
        case Kind::None: return std::nullopt;
        case Kind::Bearer: return make_auth_header(key_);
        case Kind::XApiKey:
            if (!valid_header_value(key_)) throw http_client::Error::invalid_header_value("failed to parse header value");
            return std::pair<std::string, std::string>{"x-api-key", key_};
    }
    return std::nullopt;
}

std::string build_uri(std::string_view base, std::string_view path) {
    std::string out(base);
    // An empty base gets no slash, so "" and "/chat" give "chat", while a path made only of
    // slashes leaves the base ending in "/".
    if (!out.empty() && out.back() != '/') out += '/';
    const auto first = path.find_first_not_of('/');
    if (first != std::string_view::npos) out += path.substr(first);
    return out;
}

Client ClientBuilder::build() && {
    if (error_) throw *error_;
    if (finish_) {
        finish_(*this);
        // The extension step may itself call fail, so the error is checked again.
        if (error_) throw *error_;
    }
    // A header already set under the credential's name wins, including one set by the extension
    // step.
    if (auto h = api_key_.into_header(); h && !headers_.contains(h->first)) headers_.append(h->first, h->second);
    if (!http_) http_ = HttpClient::shared();
    return Client(std::make_shared<const std::string>(std::move(base_url_)),
                  std::make_shared<const HeaderMap>(std::move(headers_)), std::move(http_), std::move(ext_));
}

HttpRequest Client::post(std::string_view path) const {
    HttpRequest req;
    req.url = build_uri(*base_url_, path);
    CURLU* u = curl_url();
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) throw http_client::Error::protocol(std::string("invalid uri: ") + curl_url_strerror(rc));
    req.headers = *headers_;
    return req;
}

}  // namespace velmora::kiln_core
