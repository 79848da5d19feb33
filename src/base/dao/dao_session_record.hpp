#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/session_record.hpp"

namespace velmora {

extern template class BaseDao<entity::session_record::Model>;

class SessionRecordDao : public BaseDao<entity::session_record::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "SessionRecordDao"; }
    // Recordings are read from the table every time.
    bool cache_all() const override { return false; }
};

}  // namespace velmora
