#include "base/dao/dao_session_record.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::session_record::Model>;
VELMORA_DAO_COMPONENT(SessionRecordDao, 130);

}  // namespace velmora
