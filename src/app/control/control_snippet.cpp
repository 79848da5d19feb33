#include "app/control/control_snippet.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(SnippetController, SnippetService, "/snippet", kAllCrudRoutes);

}  // namespace velmora
