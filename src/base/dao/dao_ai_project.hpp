#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_project.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_project::Model>;

class AiProjectDao : public BaseDao<entity::ai_project::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
