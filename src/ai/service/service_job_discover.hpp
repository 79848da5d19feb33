// Entity service of table `job_discover`:
// exposed to the assistant (notify code 25).
#pragma once

#include "base/dao/dao_job_discover.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class JobDiscoverService : public BaseService<JobDiscoverDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "JobDiscoverService"; }
};

}  // namespace velmora
