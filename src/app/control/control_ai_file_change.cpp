#include "app/control/control_ai_file_change.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiFileChangeController, AiFileChangeService, "/ai_file_change", kSelect | kSelectAll);

}  // namespace velmora
