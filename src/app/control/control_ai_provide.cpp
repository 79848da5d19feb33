#include "app/control/control_ai_provide.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiProvideController, AiProvideService, "/ai_provide", kAllCrudRoutes);

}  // namespace velmora
