#include "ai/service/service_ai_provide.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(AiProvideService, AiProvideDao);

}  // namespace velmora
