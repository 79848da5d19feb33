#include "platform/service/service_config_ftp.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigFtpService, ConfigFtpDao);

}  // namespace velmora
