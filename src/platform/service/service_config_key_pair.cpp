#include "platform/service/service_config_key_pair.hpp"

#include "base/service/service_component.hpp"

namespace velmora {

VELMORA_SERVICE_COMPONENT(ConfigKeyPairService, ConfigKeyPairDao);

}  // namespace velmora
