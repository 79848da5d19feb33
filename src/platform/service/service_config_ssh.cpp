#include "platform/service/service_config_ssh.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigSshService, ConfigSshDao);

}  // namespace velmora
