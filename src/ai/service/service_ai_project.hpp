// Entity service of table `ai_project`:
// exposed to the assistant (notify code 19).
#pragma once

#include "base/dao/dao_ai_project.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiProjectService : public BaseService<AiProjectDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiProjectService"; }
};

}  // namespace velmora
