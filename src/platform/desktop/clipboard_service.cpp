#include "platform/desktop/clipboard_service.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "platform/desktop/clipboard_x11.hpp"

namespace velmora {

ClipboardService::Stop::Stop() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClipboardService::Stop::~Stop() {
    if (fd >= 0) ::close(fd);
}

void ClipboardService::Stop::request() {
    {
        std::lock_guard g(mutex);
        requested = true;
    }
    cv.notify_all();
    if (fd >= 0) ::eventfd_write(fd, 1);
}

ClipboardService::ClipboardService(TaskGroup tasks) : state_(std::make_shared<State>()), tasks_(std::move(tasks)) {}

boost::asio::awaitable<void> ClipboardService::start() {
    // Stored before the thread runs: an exit right after start still stops it.
    auto stop = std::make_shared<Stop>();
    {
        std::lock_guard g(state_->stop_mutex);
        state_->stop = stop;
    }
    try {
        std::thread thread([self = *this, stop] {
            pthread_setname_np(pthread_self(), "clipboard-watch");
            self.run_watch(*stop);
        });
        tasks_.adopt_os(std::move(thread));
    } catch (const std::system_error&) {
        // No thread: no watching, and start still succeeds.
    }
    co_return;
}

boost::asio::awaitable<void> ClipboardService::on_exit() {
    std::shared_ptr<Stop> stop;
    {
        std::lock_guard g(state_->stop_mutex);
        stop.swap(state_->stop);
    }
    if (stop) stop->request();
    co_return;
}

ClipboardSubscription ClipboardService::subscribe(ClipboardSubscribers::Callback listener) const {
    return ClipboardSubscription::subscribe(state_->listeners, std::move(listener));
}

ClipboardService::Snapshot ClipboardService::latest() const {
    std::lock_guard g(state_->latest_mutex);
    return state_->latest;
}

void ClipboardService::mark_self_write() const {
    std::lock_guard g(state_->mark_mutex);
    state_->mark = std::chrono::steady_clock::now();
}

ClipboardService::Snapshot ClipboardService::read_event() {
    auto snapshot = clipboard_x11::read_snapshot();
    if (!snapshot) return nullptr;
    return std::make_shared<const ClipboardSnapshot>(std::move(*snapshot));
}

void ClipboardService::emit(Snapshot snapshot) const {
    {
        // Not cleared: every change inside the window is ours.
        std::lock_guard g(state_->mark_mutex);
        if (state_->mark && std::chrono::steady_clock::now() - *state_->mark < kSelfWriteWindow) return;
    }
    if (snapshot) {
        std::lock_guard g(state_->latest_mutex);
        state_->latest = snapshot;
    }
    ClipboardEvent event;
    if (snapshot) event.content = ClipboardContent{snapshot->files, snapshot->text};
    event.snapshot = std::move(snapshot);
    publish(event);
}

void ClipboardService::publish(const ClipboardEvent& event) const {
    // Copies of the callbacks: a listener may subscribe or unsubscribe.
    std::vector<std::shared_ptr<ClipboardSubscribers::Callback>> callbacks;
    {
        std::lock_guard g(state_->listeners->mutex);
        for (const auto& e : state_->listeners->entries) callbacks.push_back(e.callback);
    }
    for (const auto& cb : callbacks) (*cb)(event);
}

void ClipboardService::run_watch(Stop& stop) const {
    auto opened = clipboard_x11::ChangeWatch::open();
    if (auto* error = std::get_if<Error>(&opened)) {
        spdlog::warn("[clipboard] 剪贴板监听的读取上下文创建失败: {}", error->what());
        return;
    }
    auto watch = std::move(std::get<0>(opened));
    // Counted before the first read: a copy during that read is a change.
    std::uint64_t remembered = watch->change_count().value_or(0);
    emit(read_event());
    for (;;) {
        // Asleep until the server tells of a change (or of its end), then
        // the rest of the interval: several changes in it are one.
        if (!watch->wait_for_server(stop.fd)) return;
        {
            std::unique_lock g(stop.mutex);
            if (stop.cv.wait_for(g, kPollInterval, [&] { return stop.requested; })) return;
        }
        auto count = watch->change_count();
        if (!count) {
            spdlog::warn("[clipboard] 剪贴板监听的 X 连接已断开，停止监听");
            return;
        }
        if (remembered == 0) {
            remembered = *count;
        } else if (*count != remembered) {
            remembered = *count;
            emit(read_event());
        }
    }
}

VELMORA_COMPONENT(ClipboardService, 205, [](AppRegistry&) { return std::make_shared<ClipboardService>(); });

}  // namespace velmora
