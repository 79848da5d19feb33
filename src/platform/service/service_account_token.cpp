#include "platform/service/service_account_token.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AccountTokenService, AccountTokenDao);
VELMORA_AI_CRUD_OVER(AccountTokenService, 26);

}  // namespace velmora
