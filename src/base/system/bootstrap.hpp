// Fills the lifecycle registry from the static bootstrap entries.
#pragma once

namespace velmora {

class AppRegistry;
class SystemApp;

// Registers every installed component with its order, in registration order,
// then wires the cloud-sync and assistant CRUD registries. Runs once.
void wire_all(AppRegistry& app, const SystemApp& system);

}  // namespace velmora
