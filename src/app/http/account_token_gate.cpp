#include "app/http/account_token_gate.hpp"

#include <memory>

#include "app/http/auth_layer.hpp"
#include "base/system/framework.hpp"
#include "platform/service/base_api.hpp"

namespace velmora {

namespace {

class AccountTokenSource final : public http::ApiTokenSource {
public:
    std::optional<std::string> api_token() const override { return BaseApiService::api_token(); }
};

VELMORA_PLUGIN("account token gate", [](Framework&) { install_account_token_source(); });

}  // namespace

void install_account_token_source() { http::set_api_token_source(std::make_shared<AccountTokenSource>()); }

}  // namespace velmora
