// Changes of the system clipboard, handed to every subscribed listener. On
// Linux nothing watches the clipboard, so no change is ever reported by the
// platform itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard_subscription.hpp"

namespace velmora {

struct ClipboardContent {
    std::vector<std::string> files;  // local paths of copied files
    std::string text;
};

// Nothing when the clipboard could not be read.
struct ClipboardEvent {
    std::optional<ClipboardContent> content;
};

class ClipboardService {
public:
    ClipboardService() : subscribers_(std::make_shared<ClipboardSubscribers>()) {}

    // Dropping the subscription removes the listener.
    ClipboardSubscription subscribe(ClipboardSubscribers::Callback listener) {
        return ClipboardSubscription::subscribe(subscribers_, std::move(listener));
    }
    // Calls every listener, in the order they subscribed, with the change.
    void publish(const ClipboardEvent& event) const;

private:
    std::shared_ptr<ClipboardSubscribers> subscribers_;
};

}  // namespace velmora
