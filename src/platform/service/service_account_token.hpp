// Entity service of table `account_token`:
// exposed to the assistant (notify code 26).
#pragma once

#include "base/dao/dao_account_token.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AccountTokenService : public BaseService<AccountTokenDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AccountTokenService"; }
};

}  // namespace velmora
