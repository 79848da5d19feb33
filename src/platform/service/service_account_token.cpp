#include "platform/service/service_account_token.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AccountTokenService, AccountTokenDao);

}  // namespace velmora
