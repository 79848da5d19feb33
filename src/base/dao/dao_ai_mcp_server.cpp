#include "base/dao/dao_ai_mcp_server.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_mcp_server::Model>;
VELMORA_DAO_COMPONENT(AiMcpServerDao, 121);

}  // namespace velmora
