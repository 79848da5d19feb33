// Entity service of table `ai_plan_task`:
// exposed to the assistant (notify code 23).
#pragma once

#include "base/dao/dao_ai_plan_task.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiPlanTaskService : public BaseService<AiPlanTaskDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiPlanTaskService"; }
};

}  // namespace velmora
