#include "base/system/bootstrap.hpp"

#include "base/service/service_ai_crud.hpp"
#include "base/service/service_base_sync.hpp"
#include "base/system/app_registry.hpp"
#include "base/system/system_app.hpp"

namespace velmora {

namespace {

// Cloud-sync participants first, then the tables exposed to the assistant.
void wire_sync_and_ai_crud(AppRegistry& app) {
    service_base_sync::wire(app);
    service_ai_crud::wire(app);
}

}  // namespace

void wire_all(AppRegistry& app, const SystemApp& system) {
    for (auto& entry : bootstrap_entries()) {
        if (auto component = entry.factory(app)) system.register_app(std::move(component), entry.order);
    }
    wire_sync_and_ai_crud(app);
}

}  // namespace velmora
