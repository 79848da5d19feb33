#include "base/dao/dao_config_ftp.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::config_ftp::Model>;
VELMORA_DAO_COMPONENT(ConfigFtpDao, 120);

}  // namespace velmora
