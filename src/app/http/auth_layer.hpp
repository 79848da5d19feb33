// The interceptor gate: warm-up first, then the bearer token of signed-in paths.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http/http_types.hpp"

namespace velmora {
struct WarmupFlag;
}

namespace velmora::http {

// Where the gate learns the signed-in account's token. The account client
// installs itself here; until then no account is signed in.
class ApiTokenSource {
public:
    virtual ~ApiTokenSource() = default;
    virtual std::optional<std::string> api_token() const = 0;
};
void set_api_token_source(std::shared_ptr<const ApiTokenSource> source);
std::optional<std::string> current_api_token();

namespace auth_layer {

bool requires_auth(std::string_view path);
bool warmup_allowed(std::string_view path);
// The fatal page's routes, reachable when start-up has stopped for good.
bool recovery_path(std::string_view path);

// The gate's refusal of this request, or nullopt to pass it on.
std::optional<Response> gate(const WarmupFlag& warmup, const Request& req);

}  // namespace auth_layer

// The envelope of a refusal without data: {"code":N,"message":...}.
Response refusal(unsigned status, int code, std::optional<std::string_view> message);

}  // namespace velmora::http
