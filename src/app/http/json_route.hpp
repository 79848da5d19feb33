// Route handlers over typed records: the body is decoded into the route's
// record (or refused before the handler runs) and the handler's envelope is
// the answer. Controllers include this; the server does not.
#pragma once

#include <utility>
#include <variant>

#include "app/http/route_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/json/body.hpp"

namespace velmora::http {

// The envelope as the answer: HTTP 401 for code 401, else 200.
template <class T>
Response envelope(const ResultModel<T>& model) {
    return Response::json(model.http_status(), model.to_json());
}

// `fn(Request&) -> awaitable<ResultModel<T>>`.
template <class F>
Handler enveloped(F fn) {
    return [fn = std::move(fn)](Request& req) -> boost::asio::awaitable<Response> {
        co_return envelope(co_await fn(req));
    };
}

// `fn(Request&, Body) -> awaitable<ResultModel<T>>`; a body that is not JSON of
// the form of `Body` is answered 415, 400 or 422 as plain text.
template <class Body, class F>
Handler with_json(F fn) {
    return [fn = std::move(fn)](Request& req) -> boost::asio::awaitable<Response> {
        auto decoded = json::decode_body<Body>(req.header("content-type").value_or(""), req.body);
        if (auto* refused = std::get_if<json::BodyRejection>(&decoded)) {
            co_return Response::text(refused->status, std::move(refused->text));
        }
        co_return envelope(co_await fn(req, std::move(std::get<Body>(decoded))));
    };
}

}  // namespace velmora::http
