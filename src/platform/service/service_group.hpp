// Entity service of table `group`.
#pragma once

#include "base/dao/dao_group.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class GroupService : public BaseService<GroupDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "GroupService"; }
};

}  // namespace velmora
