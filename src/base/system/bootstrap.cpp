#include "base/system/bootstrap.hpp"

#include "base/system/app_registry.hpp"
#include "base/system/system_app.hpp"

namespace velmora {

namespace {

// The cloud-sync and assistant CRUD registries are wired here once their
// registrations exist; until then there is nothing to wire.
void wire_sync_and_ai_crud(AppRegistry& app) { (void)app; }

}  // namespace

void wire_all(AppRegistry& app, const SystemApp& system) {
    for (auto& entry : bootstrap_entries()) {
        if (auto component = entry.factory(app)) system.register_app(std::move(component), entry.order);
    }
    wire_sync_and_ai_crud(app);
}

}  // namespace velmora
