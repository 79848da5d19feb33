// Controller of "/cloud_sync": the cloud copy's status, the prepare that lists
// conflicts and the apply that merges by the user's choices. It holds a copy
// of the sync service, whose apply permit every copy shares.
#pragma once

#include "app/control/control_component.hpp"
#include "core/api/server/account_records.hpp"
#include "platform/service/service_cloud_sync.hpp"

namespace velmora {

class CloudSyncController : public Controller {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    explicit CloudSyncController(const CloudSyncService& sync) : sync_(sync) {}
    std::string_view name() const override { return "CloudSyncController"; }

    Task<ResultModel<RespCloudSyncStatus>> status() const;
    Task<ResultModel<RespCloudSyncPrepare>> prepare(ReqCloudSyncPrepare req) const;
    Task<ResultModel<>> apply(ReqCloudSyncApply req) const;

private:
    CloudSyncService sync_;
};

}  // namespace velmora
