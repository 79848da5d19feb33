// The clipboard watcher: a thread of its own polls the clipboard's change
// count and hands one snapshot per change to every listener; the newest is
// kept for callers that ask. Changes shortly after our own writes into the
// clipboard are not reported, so a remote desktop's clipboard does not echo.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "base/task_hub.hpp"
#include "core/clipboard_snapshot.hpp"
#include "core/clipboard_subscription.hpp"

namespace velmora {

struct ClipboardContent {
    std::vector<std::string> files;  // local paths (or "file://" URIs) of copied files
    std::string text;
};

// One change. No content: the copied files could not be read.
struct ClipboardEvent {
    std::optional<ClipboardContent> content;
    // Everything the change held, shared by every receiver.
    std::shared_ptr<const ClipboardSnapshot> snapshot;
};

class ClipboardService : public BaseApp {
public:
    using Snapshot = std::shared_ptr<const ClipboardSnapshot>;

    static constexpr auto kPollInterval = std::chrono::milliseconds(500);
    static constexpr auto kSelfWriteWindow = std::chrono::milliseconds(1500);

    explicit ClipboardService(TaskGroup tasks = TaskGroup::global());

    std::string_view name() const override { return "ClipboardService"; }
    // Starts the thread "clipboard-watch"; never fails.
    boost::asio::awaitable<void> start() override;
    // Stops the watch; the thread ends at its next wait.
    boost::asio::awaitable<void> on_exit() override;

    // Dropping the subscription removes the listener. Listeners run on the
    // watch thread, one after another, outside every lock.
    ClipboardSubscription subscribe(ClipboardSubscribers::Callback listener) const;
    Snapshot latest() const;
    // The changes of the next moments are our own writes.
    void mark_self_write() const;

    // One snapshot of the clipboard now; none when its files cannot be read.
    static Snapshot read_event();
    // Hands a change out, unless it falls in the self-write window.
    void emit(Snapshot snapshot) const;
    // Calls every listener, in the order they subscribed, with the change.
    void publish(const ClipboardEvent& event) const;

private:
    struct Stop {
        Stop();
        ~Stop();
        void request();
        std::mutex mutex;
        std::condition_variable cv;
        bool requested = false;
        int fd = -1;  // readable once requested: wakes a thread waiting on the X connection
    };
    struct State {
        std::mutex mark_mutex;
        std::optional<std::chrono::steady_clock::time_point> mark;
        std::mutex latest_mutex;
        Snapshot latest;
        std::mutex stop_mutex;
        std::shared_ptr<Stop> stop;
        std::shared_ptr<ClipboardSubscribers> listeners = std::make_shared<ClipboardSubscribers>();
    };

    void run_watch(Stop& stop) const;

    std::shared_ptr<State> state_;
    TaskGroup tasks_;
};

}  // namespace velmora
