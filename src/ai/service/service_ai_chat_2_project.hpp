// Entity service of table `ai_chat_2_project`:
// exposed to the assistant (notify code 33).
#pragma once

#include "base/dao/dao_ai_chat_2_project.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiChat2ProjectService : public BaseService<AiChat2ProjectDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiChat2ProjectService"; }
};

}  // namespace velmora
