// Entity service of table `ai_provide`.
#pragma once

#include "base/dao/dao_ai_provide.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiProvideService : public BaseService<AiProvideDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiProvideService"; }
};

}  // namespace velmora
