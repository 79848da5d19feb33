// The handle of one listener registered with the clipboard service; ending
// the handle unregisters the listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

struct ClipboardEvent;  // the clipboard service's event record

// The listeners, in the order their callbacks run.
struct ClipboardSubscribers {
    using Callback = std::function<void(const ClipboardEvent&)>;
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Callback> callback;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
};

class ClipboardSubscription {
public:
    // Registers `callback` under a fresh process-wide id.
    static ClipboardSubscription subscribe(std::shared_ptr<ClipboardSubscribers> list, ClipboardSubscribers::Callback callback);

    ClipboardSubscription(ClipboardSubscription&& o) noexcept : list_(std::move(o.list_)), id_(o.id_) {}
    ClipboardSubscription& operator=(ClipboardSubscription&&) = delete;
    ~ClipboardSubscription();

    std::uint64_t id() const noexcept { return id_; }

private:
    ClipboardSubscription(std::shared_ptr<ClipboardSubscribers> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}
    std::shared_ptr<ClipboardSubscribers> list_;
    std::uint64_t id_;
};

}  // namespace velmora
