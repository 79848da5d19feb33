#include "base/dao/dao_job_indicator_alert.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::job_indicator_alert::Model>;
VELMORA_DAO_COMPONENT(JobIndicatorAlertDao, 120);

}  // namespace velmora
