#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/cloud_sync_state.hpp"

namespace velmora {

extern template class BaseDao<entity::cloud_sync_state::Model>;

class CloudSyncStateDao : public BaseDao<entity::cloud_sync_state::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
