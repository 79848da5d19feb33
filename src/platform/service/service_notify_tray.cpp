#include "platform/service/service_notify_tray.hpp"

#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace velmora {

void NotifyTrayService::notify(std::string_view title, std::string_view body) const {
    // Without a shell (a headless process) there is nowhere to show it.
    if (!shell_) throw Error("desktop notification is not available");
    shell_->notify(title, body);
}

VELMORA_COMPONENT(NotifyTrayService, 200, [](AppRegistry& app) {
    return std::make_shared<NotifyTrayService>(app.get<DesktopShell>());
});

}  // namespace velmora
