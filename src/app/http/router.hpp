// Matches a request's method and path against the registered routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/http/route_registry.hpp"

namespace velmora::http {

class Router {
public:
    Router() = default;
    explicit Router(const std::vector<RouteSet>& sets);

    // Adds a route; a second route with the same method and path is an error.
    void add(Route route);
    bool empty() const { return exact_.empty() && patterns_.empty(); }

    enum class Outcome { found, no_path, no_method, bad_param };
    struct Match {
        Outcome outcome = Outcome::no_path;
        const Handler* handler = nullptr;
        // On `no_method`: the methods the path answers (HEAD wherever GET is).
        std::vector<Method> allowed;
    };
    // On `found`, fills the request's decoded path parameters. A GET route
    // also answers HEAD; a parameter that does not decode to UTF-8 text is
    // `bad_param`.
    Match match(Request& req) const;

private:
    struct PatternRoute {
        std::vector<std::string> segments;  // "{name}" marks a parameter
        std::vector<std::pair<Method, Handler>> handlers;
        std::size_t static_count = 0;
    };
    // Looked up by the request's path as it stands, without a copy of it.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
    };
    std::unordered_map<std::string, std::vector<std::pair<Method, Handler>>, PathHash, std::equal_to<>> exact_;
    std::vector<PatternRoute> patterns_;
};

// Percent-decodes a path segment; nullopt when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The value of an `Allow` header: the method names joined by ", ".
std::string allow_header(const std::vector<Method>& methods);

}  // namespace velmora::http
