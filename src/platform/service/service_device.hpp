// Entity service of table `device`: cloud-sync participant of type 1 and
// exposed to the assistant (notify code 1). The local machine is the
// in-memory row "000000": reads by that id answer it, listings never show
// it, and sync leaves it alone.
#pragma once

#include <memory>
#include <mutex>

#include "base/dao/dao_device.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class DeviceService : public BaseService<DeviceDao>,
                      public SyncParticipant<DeviceService, 1> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "DeviceService"; }

    // The local machine's row, built on first use and kept for the process.
    Row select_local_device() const;

    Task<std::optional<Row>> find_by_id(std::string id) const override;
    Task<std::vector<Row>> find_all() const override;

    std::optional<std::string> skip_id() const override { return std::string(entity::device::kLocalId); }

private:
    struct LocalCell {
        std::once_flag once;
        std::optional<Row> row;
    };
    std::shared_ptr<LocalCell> local_ = std::make_shared<LocalCell>();
};

}  // namespace velmora
