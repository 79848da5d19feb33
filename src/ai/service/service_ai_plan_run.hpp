// Entity service of table `ai_plan_run`:
// exposed to the assistant (notify code 23).
#pragma once

#include "base/dao/dao_ai_plan_run.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiPlanRunService : public BaseService<AiPlanRunDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiPlanRunService"; }
};

}  // namespace velmora
