#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/command_allow.hpp"

namespace velmora {

extern template class BaseDao<entity::command_allow::Model>;

class CommandAllowDao : public BaseDao<entity::command_allow::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "CommandAllowDao"; }
    std::optional<Row> find(std::string_view device_id, std::string_view tool_id, std::string_view command_hash) const {
        return find_cached([&](const Model& r) {
            return r.device_id == device_id && r.tool_id == tool_id && r.command_hash == command_hash;
        });
    }
    bool exists(std::string_view device_id, std::string_view tool_id, std::string_view command_hash) const {
        return find(device_id, tool_id, command_hash).has_value();
    }
};

}  // namespace velmora
