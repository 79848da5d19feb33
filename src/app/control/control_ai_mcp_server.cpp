#include "app/control/control_ai_mcp_server.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(AiMcpServerController, AiMcpServerService, "/ai_mcp_server", kSelect | kSelectAll | kInsertBatch);

}  // namespace velmora
