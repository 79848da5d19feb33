#include "app/control/control_ai_skill.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiSkillController, AiSkillService, "/ai_skill", kSelect | kSelectAll | kInsertBatch | kDelete);

}  // namespace velmora
