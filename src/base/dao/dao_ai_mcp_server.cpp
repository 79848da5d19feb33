#include "base/dao/dao_ai_mcp_server.hpp"

#include "base/dao/dao_component.hpp"
#include "base/dao/seal_secrets.hpp"

namespace velmora {

template class BaseDao<entity::ai_mcp_server::Model>;

boost::asio::awaitable<void> AiMcpServerDao::init() {
    co_await BaseDao::init();
    // A table made from nothing holds no secret written in clear.
    if (!made_empty()) co_await seal_clear_secrets(*this);
}
VELMORA_DAO_COMPONENT(AiMcpServerDao, 121);

}  // namespace velmora
