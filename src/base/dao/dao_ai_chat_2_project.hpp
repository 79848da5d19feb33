/*
 * Gives chat-to-project rows a DAO that adds nothing to BaseDao, instantiated in one source file.
 */
#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_chat_2_project.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_2_project::Model>;

class AiChat2ProjectDao : public BaseDao<entity::ai_chat_2_project::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
