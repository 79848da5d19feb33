// Entity service of table `port_forward`.
#pragma once

#include "base/dao/dao_port_forward.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class PortForwardService : public BaseService<PortForwardDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "PortForwardService"; }
};

}  // namespace velmora
