// Entity service of table `known_host`:
// exposed to the assistant (notify code 6).
#pragma once

#include "base/dao/dao_known_host.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class KnownHostService : public BaseService<KnownHostDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "KnownHostService"; }
};

}  // namespace velmora
