// Entity service of table `command_allow`:
// exposed to the assistant (notify code 27). Besides the generic rows it
// keeps the remembered approvals of single tool calls: (device, tool, hash).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/dao/dao_command_allow.hpp"
#include "base/dao/kept_index.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

class CommandAllowService : public BaseService<CommandAllowDao> {
public:
    static constexpr std::size_t kPreviewChars = 200;

    using BaseService::BaseService;
    std::string_view name() const override { return "CommandAllowService"; }
    // Removes the device's remembered approvals from table and cache.
    Task<void> delete_by_device_id(std::string device_id) const;
    dao_unit::Step delete_by_device_id_step(std::string device_id) const {
        return dao_unit::delete_by_device_id(*dao(), std::move(device_id));
    }

    // Whether a row holds exactly this triple. Reads the cache only.
    bool is_allowed(std::string_view device_id, std::string_view tool_id, std::string_view command_hash) const;
    // The trimmed text, cut to 200 characters and "…" when longer.
    static std::string build_preview(std::string_view text);
    // Stores the triple unless it is stored; throws the insert's error.
    Task<void> remember(std::string device_id, std::string tool_id, std::string command_hash,
                        std::string text) const;
    // The same as one step of a larger write; none when the triple is stored.
    std::optional<dao_unit::Step> remember_step(std::string device_id, std::string tool_id, std::string command_hash,
                                                std::string_view text) const;
    db::DbConn conn() const { return dao()->get_conn(); }

    struct Index;

private:
    // The triples of the cache, built again after each change of it.
    std::shared_ptr<const Index> index() const;
    dao::KeptIndex<Index> index_;
};

}  // namespace velmora
