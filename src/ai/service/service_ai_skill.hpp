// Entity service of table `ai_skill`:
// cloud-sync participant of type 12 and exposed to the assistant (notify code 12).
#pragma once

#include "base/dao/dao_ai_skill.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class AiSkillService : public BaseService<AiSkillDao>,
                       public SyncParticipant<AiSkillService, 12> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiSkillService"; }
};

}  // namespace velmora
