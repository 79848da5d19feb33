// Entity service of table `ai_file_change`:
// exposed to the assistant (notify code 29).
#pragma once

#include "base/dao/dao_ai_file_change.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class AiFileChangeService : public BaseService<AiFileChangeDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "AiFileChangeService"; }
};

}  // namespace velmora
