// The local clipboard as an RDP session sees it: the watcher's latest
// snapshot, its change notifications, and the writes of the server's content.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "remote/rdp/channel/clipboard_bridge.hpp"

namespace velmora {
class ClipboardService;
}

namespace velmora::rdp {

class LocalClipboard {
public:
    using Listener = std::function<void(std::optional<clipboard_bridge::ClipboardSnapshot>)>;

    virtual ~LocalClipboard() = default;
    // Nothing when the watcher has not read the clipboard yet.
    virtual std::optional<clipboard_bridge::ClipboardSnapshot> latest() = 0;
    // Dropping the handle unsubscribes.
    virtual std::shared_ptr<void> subscribe(Listener listener) = 0;
    // The changes of the next moment are our own writes, not the user's copies.
    virtual void mark_self_write() = 0;
    // Where the server's content is written; nothing: there is no local clipboard.
    virtual clipboard_bridge::ClipboardAccess* access() = 0;
};

// No watcher: no snapshot, no change, writes go nowhere.
std::shared_ptr<LocalClipboard> no_local_clipboard();
// The clipboard watcher's snapshots and changes; writes go to the X clipboard.
std::shared_ptr<LocalClipboard> watched_local_clipboard(std::shared_ptr<ClipboardService> watcher);

}  // namespace velmora::rdp
