// The one client of the account service. Every component that talks to the
// service goes through these operations; all client state is process-wide:
// the base address and time-out, the client version, the bearer token of the
// signed-in account, the last seen settings version and the event channel.
//
// A .cpp that calls api_send/api_result/api_data includes
// core/json/codec_impl.hpp (the reply envelope is generic over its data).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/broadcast.hpp"
#include "core/api/result_model.hpp"
#include "core/api/server/result_model.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace velmora {

// What the client announces on its event channel.
struct ApiEvent {
    // An answer's "X-Config-Version" moved away from a known version.
    struct ConfigVersionChanged {
        std::int64_t old_version = 0;
        std::int64_t new_version = 0;
    };
    // An envelope with code 426; carries its message.
    struct UpgradeRequired {
        std::string message;
    };
    std::variant<ConfigVersionChanged, UpgradeRequired> kind;
};

// An unsent request: method, address, headers and an optional body.
struct ApiRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> timeout;  // else the client's

    // Sets a JSON body (and its content type).
    ApiRequest& json_body(std::string text);
    ApiRequest& with_timeout(std::chrono::milliseconds limit) {
        timeout = limit;
        return *this;
    }
};

// One answer as it came: status, headers in arrival order, body.
struct ApiAnswer {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class BaseApiService {
public:
    using Receiver = Broadcast<ApiEvent>::Receiver;

    // Client settings, fixed at start: the base address of the account service
    // and the time-out of a request that sets none of its own.
    static void api_configure(std::string base, std::chrono::milliseconds timeout = kDefaultTimeout);
    // The application's version, sent as "X-Client-Version"; set once.
    static void api_set_version(std::string version);
    // That version, or none before it is set.
    static std::optional<std::string> api_version();

    // The base address without trailing "/".
    static std::string api_base();
    static std::optional<std::string> api_token();
    // Replaces the bearer token; none signs out.
    static void api_set_token(std::optional<std::string> token);

    // A request to the base address followed by `path`, with the client
    // version and, when `token` is given, the bearer token.
    static ApiRequest api_request(std::string_view method, std::string_view path, std::optional<std::string> token);
    static ApiRequest api_get(std::string_view path) { return api_request("GET", path, api_token()); }
    static ApiRequest api_post(std::string_view path) { return api_request("POST", path, api_token()); }

    // Sends and decodes the envelope, whatever its code or the HTTP status.
    // Errors: "build api request", "request {path}", "parse {path}".
    template <class T>
    static boost::asio::awaitable<server::ResultModel<T>> api_send(ApiRequest request);
    // 200 gives the data (maybe none); 401 a BizError 401 with the service's
    // message; any other code an error whose text is the service's message.
    template <class T>
    static boost::asio::awaitable<std::optional<T>> api_result(ApiRequest request);
    // As api_result; no data fails with "api data is empty".
    template <class T>
    static boost::asio::awaitable<T> api_data(ApiRequest request);

    // The same with the error as a value, for callers to whom a service out of
    // reach (offline, not signed in) is an expected outcome.
    template <class T>
    static boost::asio::awaitable<Fallible<server::ResultModel<T>>> try_api_send(ApiRequest request);
    template <class T>
    static boost::asio::awaitable<Fallible<std::optional<T>>> try_api_result(ApiRequest request);
    template <class T>
    static boost::asio::awaitable<Fallible<T>> try_api_data(ApiRequest request);

    // Watches the answer's settings version (see the .cpp).
    static void api_observe_config_version(const std::vector<std::pair<std::string, std::string>>& headers);

    // A receiver of the client's events sent from now on (8 unread at most).
    static Receiver subscribe_events();
    static void send_event(ApiEvent event);

    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

private:
    // The exchange itself, on the blocking pool: the answer or a "build api
    // request" / "request {path}" error. Observes the settings version.
    static boost::asio::awaitable<Fallible<ApiAnswer>> exchange(ApiRequest request, std::string& path);
    static Error parse_error(const std::string& path, const std::exception& cause);
};

template <class T>
boost::asio::awaitable<Fallible<server::ResultModel<T>>> BaseApiService::try_api_send(ApiRequest request) {
    std::string path;
    auto answer = co_await exchange(std::move(request), path);
    if (auto* error = std::get_if<Error>(&answer)) co_return std::move(*error);
    Fallible<server::ResultModel<T>> envelope;
    try {
        envelope = json::from_text<server::ResultModel<T>>(std::get<ApiAnswer>(answer).body);
    } catch (const std::exception& e) {
        envelope = parse_error(path, e);
    }
    if (auto* got = std::get_if<0>(&envelope); got && got->code == 426)
        send_event(ApiEvent{ApiEvent::UpgradeRequired{got->message}});
    co_return envelope;
}

template <class T>
boost::asio::awaitable<Fallible<std::optional<T>>> BaseApiService::try_api_result(ApiRequest request) {
    auto sent = co_await try_api_send<T>(std::move(request));
    if (auto* error = std::get_if<Error>(&sent)) co_return std::move(*error);
    auto& envelope = std::get<0>(sent);
    if (envelope.code == 200) co_return std::move(envelope.data);
    if (envelope.code == 401) co_return BizError(401, std::move(envelope.message)).to_error();
    co_return Error(std::move(envelope.message));
}

template <class T>
boost::asio::awaitable<Fallible<T>> BaseApiService::try_api_data(ApiRequest request) {
    auto result = co_await try_api_result<T>(std::move(request));
    if (auto* error = std::get_if<Error>(&result)) co_return std::move(*error);
    auto& data = std::get<0>(result);
    if (!data) co_return Error("api data is empty");
    co_return std::move(*data);
}

template <class T>
boost::asio::awaitable<server::ResultModel<T>> BaseApiService::api_send(ApiRequest request) {
    co_return value_or_throw(co_await try_api_send<T>(std::move(request)));
}

template <class T>
boost::asio::awaitable<std::optional<T>> BaseApiService::api_result(ApiRequest request) {
    co_return value_or_throw(co_await try_api_result<T>(std::move(request)));
}

template <class T>
boost::asio::awaitable<T> BaseApiService::api_data(ApiRequest request) {
    co_return value_or_throw(co_await try_api_data<T>(std::move(request)));
}

}  // namespace velmora
