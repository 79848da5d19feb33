#include "platform/desktop/clipboard_service.hpp"
#include "platform/desktop/clipboard_x11.hpp"
#include "remote/rdp/local_clipboard.hpp"

namespace velmora::rdp {

namespace {

// Writes of the server's content go to the X clipboard.
class XClipboardAccess final : public clipboard_bridge::ClipboardAccess {
public:
    void set_text(const std::string& text) override { clipboard_x11::write_text(text); }
    void set_html(const std::string& html) override { clipboard_x11::write_html(html); }
    void set_image(ByteView encoded) override {
        clipboard_x11::write_image(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    }
    void set_files(const std::vector<std::string>& paths) override { clipboard_x11::write_files(paths); }
};

class WatchedClipboard final : public LocalClipboard {
public:
    explicit WatchedClipboard(std::shared_ptr<ClipboardService> watcher) : watcher_(std::move(watcher)) {}

    std::optional<clipboard_bridge::ClipboardSnapshot> latest() override {
        auto snapshot = watcher_->latest();
        if (!snapshot) return std::nullopt;
        return *snapshot;
    }
    std::shared_ptr<void> subscribe(Listener listener) override {
        auto subscription = watcher_->subscribe([listener = std::move(listener)](const ClipboardEvent& event) {
            listener(event.snapshot ? std::optional<clipboard_bridge::ClipboardSnapshot>(*event.snapshot) : std::nullopt);
        });
        return std::make_shared<ClipboardSubscription>(std::move(subscription));
    }
    void mark_self_write() override { watcher_->mark_self_write(); }
    clipboard_bridge::ClipboardAccess* access() override { return &access_; }

private:
    std::shared_ptr<ClipboardService> watcher_;
    XClipboardAccess access_;
};

}  // namespace

std::shared_ptr<LocalClipboard> watched_local_clipboard(std::shared_ptr<ClipboardService> watcher) {
    return std::make_shared<WatchedClipboard>(std::move(watcher));
}

}  // namespace velmora::rdp
