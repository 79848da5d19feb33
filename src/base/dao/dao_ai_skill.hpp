#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_skill.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_skill::Model>;

class AiSkillDao : public BaseDao<entity::ai_skill::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
