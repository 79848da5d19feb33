#include "app/control/control_config_key_pair.hpp"

namespace velmora {

VELMORA_CRUD_CONTROLLER(ConfigKeyPairController, ConfigKeyPairService, "/config_key_pair", kAllCrudRoutes);

}  // namespace velmora
