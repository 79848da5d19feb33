#include "ai/service/service_ai_chat_2_project.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiChat2ProjectService, AiChat2ProjectDao);
VELMORA_AI_CRUD_OVER(AiChat2ProjectService, 33);

}  // namespace velmora
