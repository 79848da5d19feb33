// The request and answer of one route call, without the server library's types.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync.hpp"

namespace velmora {
class AppRegistry;
}

namespace velmora::http {

enum class Method : std::uint8_t { get, post, put, del, options, head, patch, other };

std::string_view method_name(Method method);

// Header access is implemented by the server over its own request object.
class HeaderSource {
public:
    virtual ~HeaderSource() = default;
    // The first header of that name (names match case-insensitively).
    virtual std::optional<std::string_view> header(std::string_view name) const = 0;
};

// The server's watch on a request's connection for the client leaving.
class ClientWatchSource {
public:
    virtual ~ClientWatchSource() = default;
    virtual CancelToken client_gone() = 0;
};

struct Request {
    Method method = Method::other;
    std::string_view target;  // as received
    std::string_view path;    // target without the query; "/" when empty; not decoded
    std::string_view query;   // after '?', not decoded
    std::string_view body;
    // The component registry of the running application (null in bare tests).
    AppRegistry* registry = nullptr;
    const HeaderSource* headers = nullptr;
    // Path parameters of the matched route, percent-decoded, in pattern order.
    std::vector<std::pair<std::string_view, std::string>> params;
    // Set by the server while the request is handled (null in bare tests).
    ClientWatchSource* client_watch = nullptr;

    // Cancelled when the client closes its connection before the answer; none
    // outside a server. The connection is watched from the first call on:
    // most handlers never ask, and a watch costs each of their answers.
    std::optional<CancelToken> client_gone() const;

    std::optional<std::string_view> header(std::string_view name) const;
    // The decoded value of the path parameter `name` ({name} in the route); empty when absent.
    std::string_view param(std::string_view name) const;
};

// A body written piece by piece as it is made (chunked on HTTP/1.1). Each
// `next` gives the next piece, none at the end; a throw aborts the answer.
// Dropping the body (the client left, or it ended) ends whatever makes it.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

struct Response {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A body kept by a cache, sent from where it is; when set it is the body,
    // and `body` stays empty.
    std::shared_ptr<const std::string> kept_body{};
    // When set, the body: `body` and `kept_body` stay empty.
    std::shared_ptr<BodyStream> stream{};

    std::string_view payload() const { return kept_body ? std::string_view(*kept_body) : std::string_view(body); }

    static Response json(unsigned status, std::string body);
    static Response json(unsigned status, std::shared_ptr<const std::string> body);
    static Response text(unsigned status, std::string body);
};

}  // namespace velmora::http
