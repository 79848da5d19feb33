#include "ai/service/service_ai_file_change.hpp"

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiFileChangeService, AiFileChangeDao);
VELMORA_AI_CRUD_OVER(AiFileChangeService, 29);

}  // namespace velmora
