#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_mcp_server.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_mcp_server::Model>;

class AiMcpServerDao : public BaseDao<entity::ai_mcp_server::Model> {
public:
    using BaseDao::BaseDao;
    // Loads the rows, then stores `env` and `headers` written in clear
    // before they were secrets in their encrypted form.
    Task<void> init() override;
};

}  // namespace velmora
