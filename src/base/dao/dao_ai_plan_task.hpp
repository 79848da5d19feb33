#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_plan_task.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_plan_task::Model>;

class AiPlanTaskDao : public BaseDao<entity::ai_plan_task::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "AiPlanTaskDao"; }
};

}  // namespace velmora
