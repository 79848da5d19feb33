/*
 * Registers a listener under an id from one process-wide counter and removes it when its handle is
 * destroyed. Both steps change the list under its mutex.
 */
#include "core/clipboard_subscription.hpp"

#include <atomic>

namespace velmora {

ClipboardSubscription ClipboardSubscription::subscribe(std::shared_ptr<ClipboardSubscribers> list,
                                                       ClipboardSubscribers::Callback callback) {
    static std::atomic<std::uint64_t> next{1};
    std::uint64_t id = next.fetch_add(1);
    {
        std::lock_guard lock(list->mutex);
        list->entries.push_back({id, std::make_shared<ClipboardSubscribers::Callback>(std::move(callback))});
    }
    return ClipboardSubscription(std::move(list), id);
}

ClipboardSubscription::~ClipboardSubscription() {
    // A moved-from handle has no list, so the entry goes only with its last holder.
    if (!list_) return;
    std::lock_guard lock(list_->mutex);
    std::erase_if(list_->entries, [this](const ClipboardSubscribers::Entry& e) { return e.id == id_; });
}

}  // namespace velmora
