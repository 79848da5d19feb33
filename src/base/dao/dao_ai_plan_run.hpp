#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_plan_run.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_plan_run::Model>;

class AiPlanRunDao : public BaseDao<entity::ai_plan_run::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "AiPlanRunDao"; }
    // Runs are read from the table every time.
    bool cache_all() const override { return false; }

    // Newest `started_at` first, at most `limit`.
    Task<std::vector<Model>> select_recent(std::int64_t limit) const;
    // Newest `started_at` first.
    Task<std::vector<Model>> select_by_task_id(std::string task_id) const;
};

}  // namespace velmora
