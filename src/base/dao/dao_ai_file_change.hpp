#pragma once

#include "base/dao/dao_chat_indexed.hpp"
#include "core/entity/ai_file_change.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_file_change::Model>;

class AiFileChangeDao : public ChatIndexedDao<entity::ai_file_change::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;
};

}  // namespace velmora
