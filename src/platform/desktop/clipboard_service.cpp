#include "platform/desktop/clipboard_service.hpp"

#include "base/system/app_registry.hpp"

namespace velmora {

void ClipboardService::publish(const ClipboardEvent& event) const {
    // Copies of the callbacks: a listener may subscribe or unsubscribe.
    std::vector<std::shared_ptr<ClipboardSubscribers::Callback>> callbacks;
    {
        std::lock_guard g(subscribers_->mutex);
        for (const auto& e : subscribers_->entries) callbacks.push_back(e.callback);
    }
    for (const auto& cb : callbacks) (*cb)(event);
}

VELMORA_INSTALLER(ClipboardService, [](AppRegistry&) { return std::make_shared<ClipboardService>(); });

}  // namespace velmora
