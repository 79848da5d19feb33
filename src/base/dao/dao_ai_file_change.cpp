#include "base/dao/dao_ai_file_change.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_file_change::Model>;
VELMORA_DAO_COMPONENT(AiFileChangeDao, 121);

}  // namespace velmora
