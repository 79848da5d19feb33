#include "base/dao/dao_snippet.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::snippet::Model>;
VELMORA_DAO_COMPONENT(SnippetDao, 120);

}  // namespace velmora
