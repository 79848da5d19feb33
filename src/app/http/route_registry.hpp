// Static registration of controller routes: each controller registers one route
// set (its entity path and the actions under it) before `main`; the web server
// plug-in merges the sets in registration order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http/http_types.hpp"

namespace velmora::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

struct Route {
    Method method;
    std::string path;  // full literal path, parameters in braces: "/device/select/{id}"
    Handler handler;
};

// The routes of one controller under its entity path ("/device").
class RouteSet {
public:
    explicit RouteSet(std::string entity) : entity_(std::move(entity)) {}

    RouteSet& add(Method method, std::string_view action, Handler handler);
    RouteSet& get(std::string_view action, Handler handler) { return add(Method::get, action, std::move(handler)); }
    RouteSet& post(std::string_view action, Handler handler) { return add(Method::post, action, std::move(handler)); }
    RouteSet& del(std::string_view action, Handler handler) { return add(Method::del, action, std::move(handler)); }

    const std::string& entity() const { return entity_; }
    std::vector<Route>& routes() { return routes_; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string entity_;
    std::vector<Route> routes_;
};

using RouteSetBuild = void (*)(RouteSet&);
struct RouteSetEntry {
    const char* entity;
    RouteSetBuild build;
};
std::vector<RouteSetEntry>& route_set_entries();

// Every registered route set, built, in registration order.
std::vector<RouteSet> registered_route_sets();

}  // namespace velmora::http

#define VELMORA_ROUTES_CAT2(a, b) a##b
#define VELMORA_ROUTES_CAT(a, b) VELMORA_ROUTES_CAT2(a, b)

// Registers the route set of a controller: `build` is a function (RouteSet&) -> void.
#define VELMORA_ROUTES(entity, build)                                                   \
    static const bool VELMORA_ROUTES_CAT(velmora_routes_, __COUNTER__) = [] {              \
        ::velmora::http::route_set_entries().push_back({entity, build});                \
        return true;                                                                    \
    }()
