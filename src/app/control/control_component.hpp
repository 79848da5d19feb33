// What every controller shares: a component of phase 40 that holds its
// services, reached by its routes through the component registry on every
// request, and answers each call with the result envelope.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/http/json_route.hpp"
#include "base/base_app.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"

namespace velmora {

class Controller : public BaseApp {
public:
    std::int16_t phase() const override { return 40; }
};

// The controller of a request; a missing one is the registry's error.
template <class C>
std::shared_ptr<C> controller_of(const http::Request& req) {
    return req.registry->require<C>();
}

// A POST route whose JSON body, once decoded, goes to the controller's method.
template <class C, class Body, class Method>
void json_post(http::RouteSet& set, std::string_view path, Method method) {
    set.post(path, http::with_json<Body>([method](http::Request& req, Body body) {
        return (*controller_of<C>(req).*method)(std::move(body));
    }));
}

// A route without input answered by the controller's method.
template <class C, class Method>
http::Handler no_input(Method method) {
    return http::enveloped([method](http::Request& req) { return (*controller_of<C>(req).*method)(); });
}

// Awaits a service call; its value, or whatever it throws, becomes the envelope.
template <class T>
boost::asio::awaitable<ResultModel<T>> result_of(boost::asio::awaitable<T> operation) {
    try {
        co_return ResultModel<T>::ok(co_await std::move(operation));
    } catch (...) {
        co_return ResultModel<T>::failure(result_failure_current());
    }
}

// The same for a call without a value: data null on success.
inline boost::asio::awaitable<ResultModel<>> result_of(boost::asio::awaitable<void> operation) {
    try {
        co_await std::move(operation);
    } catch (...) {
        co_return ResultModel<>::failure(result_failure_current());
    }
    co_return ResultModel<>::ok();
}

// An envelope computed at once, for a route that expects an awaitable.
template <class T>
boost::asio::awaitable<ResultModel<T>> ready(ResultModel<T> model) {
    co_return model;
}

}  // namespace velmora
