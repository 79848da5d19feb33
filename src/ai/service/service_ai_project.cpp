#include "ai/service/service_ai_project.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiProjectService, AiProjectDao);
VELMORA_AI_CRUD_OVER(AiProjectService, 19);

}  // namespace velmora
