/*
 * Small helpers of the request and answer types: lookups that stay usable when the server has set
 * no header source or client watch, and builders that fix an answer's content type.
 */
#include "app/http/http_types.hpp"

namespace velmora::http {

std::string_view method_name(Method method) {
    switch (method) {
        case Method::get: return "GET";
        case Method::post: return "POST";
        case Method::put: return "PUT";
        case Method::del: return "DELETE";
        case Method::options: return "OPTIONS";
        case Method::head: return "HEAD";
        case Method::patch: return "PATCH";
        case Method::other: break;
    }
    return "OTHER";
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    if (!headers) return std::nullopt;
    return headers->header(name);
}

std::optional<CancelToken> Request::client_gone() const {
    if (!client_watch) return std::nullopt;
    return client_watch->client_gone();
}

std::string_view Request::param(std::string_view name) const {
    // The returned view points into `params`, so it lasts only while that entry is unchanged. An
    // empty value looks the same as an absent one.
    for (auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

Response Response::json(unsigned status, std::string body) {
    return Response{status, "application/json", std::move(body), {}};
}

Response Response::json(unsigned status, std::shared_ptr<const std::string> body) {
    // The shared string lands in `kept_body`, the fifth field, and is not copied; `body` stays
    // empty and payload() picks the kept one.
    return Response{status, "application/json", {}, {}, std::move(body)};
}

Response Response::text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace velmora::http
