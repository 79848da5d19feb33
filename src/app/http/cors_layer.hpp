// The cross-origin layer around every route, and the Host/Origin guard inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/http/http_types.hpp"

namespace velmora::http {

namespace cors_layer {

bool origin_allowed(std::string_view origin);
// OPTIONS with an access-control-request-method header.
bool is_preflight(const Request& req);
// The layer's own answer to a preflight request.
Response preflight(const Request& req);
// Adds the allow headers of a matching origin to an inner answer.
void decorate(const Request& req, Response& resp);

}  // namespace cors_layer

namespace origin_guard {

// Refuses requests whose Host does not name the listener (or an allowed
// origin's host) and requests from foreign origins: loopback services are
// reachable from any web page through the browser, CORS alone does not stop
// simple requests, WebSocket upgrades or DNS rebinding.
std::optional<Response> check(const Request& req, std::uint16_t port);

}  // namespace origin_guard

}  // namespace velmora::http
