// Entity service of table `port_forward`, and the live status of each rule
// (0 stopped, 1 running, 2 failed), which the forward manager writes and
// which is never stored.
#pragma once

#include <cstdint>
#include <memory>

#include "base/dao/dao_port_forward.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

using ForwardStatusMap = dao::ShardedMap<std::int16_t>;

class PortForwardService : public BaseService<PortForwardDao>,
                           public SyncParticipant<PortForwardService, 8> {
public:
    static constexpr std::int16_t kStopped = 0, kRunning = 1, kFailed = 2;

    explicit PortForwardService(std::shared_ptr<PortForwardDao> dao,
                                std::shared_ptr<ForwardStatusMap> status = create_status_map())
        : BaseService(std::move(dao)), status_(std::move(status)) {}
    std::string_view name() const override { return "PortForwardService"; }

    static std::shared_ptr<ForwardStatusMap> create_status_map() { return std::make_shared<ForwardStatusMap>(); }

    // Entries are never removed; a rule never started reads as stopped.
    void set_status(std::string id, std::int16_t status) const { status_->put(std::move(id), status); }
    Model fill_status(Model rule) const;
    // Copies of the device's rules (exact id) with their live status.
    std::vector<Model> select_by_device(std::string device_id) const;
    // Removes the device's rules from table and cache.
    Task<void> delete_by_device_id(std::string device_id) const;
    dao_unit::Step delete_by_device_id_step(std::string device_id) const {
        return dao_unit::delete_by_device_id(*dao(), std::move(device_id));
    }

private:
    std::shared_ptr<ForwardStatusMap> status_;
};

}  // namespace velmora
