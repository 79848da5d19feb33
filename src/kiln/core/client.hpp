// A provider's client: base URL, default headers with the credential, and the
// shared HTTP client. Read-only once built; copies share everything.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiln/core/http_client.hpp"

namespace velmora::kiln_core {

// "authorization: Bearer {key}"; throws InvalidHeaderValue for a control character.
std::pair<std::string, std::string> make_auth_header(std::string_view key);

// A credential and the header it becomes.
class ApiKey {
public:
    static ApiKey bearer(std::string key) { return ApiKey(Kind::Bearer, std::move(key)); }
    // Ollama: no key sends no credential at all.
    static ApiKey ollama(std::optional<std::string> key) {
        return key ? ApiKey(Kind::Bearer, std::move(*key)) : ApiKey(Kind::None, {});
    }
    static ApiKey anthropic(std::string key) { return ApiKey(Kind::XApiKey, std::move(key)); }
    static ApiKey none() { return ApiKey(Kind::None, {}); }

    // No header, or one; throws http_client::Error (InvalidHeaderValue).
    std::optional<std::pair<std::string, std::string>> into_header() const;

private:
    enum class Kind { None, Bearer, XApiKey };
    ApiKey(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
    Kind kind_;
    std::string key_;
};

class ClientBuilder;

// A provider's extension step, run first by `build`.
using ProviderBuilder = std::function<void(ClientBuilder&)>;

class Client {
public:
    Client(std::shared_ptr<const std::string> base_url, std::shared_ptr<const HeaderMap> headers,
           std::shared_ptr<HttpClient> http, std::any ext)
        : base_url_(std::move(base_url)), headers_(std::move(headers)), http_(std::move(http)), ext_(std::move(ext)) {}

    const std::string& base_url() const noexcept { return *base_url_; }
    const HeaderMap& headers() const noexcept { return *headers_; }
    HttpClient& http_client() const noexcept { return *http_; }
    template <class E>
    const E* ext() const noexcept { return std::any_cast<E>(&ext_); }

    // POST to build_uri(base_url, path) with the default headers. An address
    // that does not parse throws UrlError-worthy http_client::Error (Protocol).
    HttpRequest post(std::string_view path) const;

private:
    std::shared_ptr<const std::string> base_url_;
    std::shared_ptr<const HeaderMap> headers_;
    std::shared_ptr<HttpClient> http_;
    std::any ext_;
};

class ClientBuilder {
public:
    ClientBuilder(std::string default_base_url, ApiKey key)
        : base_url_(std::move(default_base_url)), api_key_(std::move(key)) {}

    ClientBuilder& base_url(std::string url) {
        base_url_ = std::move(url);
        return *this;
    }
    ClientBuilder& header(std::string name, std::string value) {
        headers_.set(std::move(name), std::move(value));
        return *this;
    }
    ClientBuilder& http_client(std::shared_ptr<HttpClient> c) {
        http_ = std::move(c);
        return *this;
    }
    ClientBuilder& extension(ProviderBuilder finish, std::any ext = {}) {
        finish_ = std::move(finish);
        ext_ = std::move(ext);
        return *this;
    }
    // A builder step that failed; `build` reports it.
    void fail(http_client::Error e) { error_ = std::move(e); }

    std::string& url() { return base_url_; }
    HeaderMap& headers() { return headers_; }

    // Throws http_client::Error.
    Client build() &&;

private:
    std::string base_url_;
    ApiKey api_key_;
    HeaderMap headers_;
    std::shared_ptr<HttpClient> http_;
    ProviderBuilder finish_;
    std::any ext_;
    std::optional<http_client::Error> error_;
};

// Joins a base URL and a path: one "/" between, every leading "/" of the path dropped.
std::string build_uri(std::string_view base, std::string_view path);

}  // namespace velmora::kiln_core
