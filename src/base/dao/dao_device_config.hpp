// The look-ups by device shared by the per-protocol configuration DAOs.
#pragma once

#include <string_view>
#include <unordered_map>

#include "base/dao/dao_base.hpp"

namespace velmora {

template <entity::Entity M>
class DeviceConfigDao : public BaseDao<M> {
public:
    using BaseDao<M>::BaseDao;
    using Row = Shared<M>;

    // The cached row of the device (first met by the walk), or none.
    std::optional<Row> get_by_device_id(std::string_view device_id) const {
        return this->find_cached([&](const M& r) { return r.device_id == device_id; });
    }

    // Device id -> row; rows without a device id are left out.
    std::unordered_map<std::string, Row> get_device_id_map() const {
        std::unordered_map<std::string, Row> out;
        this->cache_map().for_each([&](const std::string&, const Row& row) {
            std::string device_id = row.read()->device_id;
            if (!device_id.empty()) out.insert_or_assign(std::move(device_id), row);
        });
        return out;
    }
};

}  // namespace velmora
