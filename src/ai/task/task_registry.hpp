// The background tasks of the assistant's chats: work a tool call starts that
// can outlive the call (a sub-agent run, image reading and generation, PDF
// layout reading). One entry per task, filed by chat and task id; the owner
// writes progress and the end, the coordinator moves it to the background,
// the task tools read, cancel and await it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/sync.hpp"

namespace velmora {

// The one cancellation token of runs and tasks (also named in run_hooks.hpp).
using CancellationToken = CancelToken;

enum class TaskEntryKind : std::uint8_t { Subagent = 0, ImageRead = 1, ImageGenerate = 2, PdfRead = 3 };
enum class TaskEntryState : std::uint8_t { Running = 0, Done = 1, Failed = 2, Cancelled = 3 };

// "子代理", "图片识别", ...
std::string_view display_name(TaskEntryKind kind);
// The tool whose name the result event carries: "task", "image_read", ...
std::string_view tool_name(TaskEntryKind kind);
// "running", "done", "failed", "cancelled".
std::string_view display_name(TaskEntryState state);

// The clock of task times (ms since the epoch); tests may put their own.
namespace task_clock {
std::int64_t now();
void set_for_test(std::function<std::int64_t()> clock);
}  // namespace task_clock

// The lines of a progress or result text: split at "\n", a "\r" before it
// dropped, a final line feed starting no further line.
std::vector<std::string_view> split_task_lines(std::string_view text);

// One task. Entries are shared (`TaskEntryRef`): every holder reads the live
// state. Each mutable part has its own small lock (or is atomic), never two
// held together.
class TaskEntry {
public:
    static constexpr std::size_t kProgressChars = 65536;
    static constexpr std::size_t kDescriptionChars = 80;

    // An unfiled sub-agent entry with no ids.
    TaskEntry();
    TaskEntry(TaskEntryKind kind, std::string req_id, std::string chat_id, std::string task_id, std::string call_id,
              std::string description, CancellationToken cancel);
    TaskEntry(const TaskEntry&) = delete;
    TaskEntry& operator=(const TaskEntry&) = delete;

    const std::string description;
    const std::string chat_id;
    const std::string task_id;
    const std::string call_id;
    const std::string req_id;
    const CancellationToken cancel;
    const std::int64_t started_at;
    const TaskEntryKind kind;

    TaskEntryState state() const;
    bool finished() const { return state() != TaskEntryState::Running; }
    // Stores the result (when given) and the time, then the state, then wakes
    // the waiters subscribed at this moment. May be called again.
    void finish(TaskEntryState state, std::optional<std::string> result);
    std::optional<std::string> result() const;

    // Appends the text as given, keeping the last 65,536 characters.
    void append_progress(std::string_view text);
    std::string progress() const;
    std::size_t progress_lines() const;
    std::optional<std::int64_t> last_active_at() const;

    bool background() const;
    void mark_background();

    // The tool-call card's status: 1 while in the background and running,
    // else 0 running, 2 done, 4 failed, 5 cancelled.
    std::int16_t event_status() const;
    // "task_id=… 类型=… 状态=… 已运行=…s 静默=…s 进度行数=… 任务=…".
    std::string summary_text() const;

    // Subscribe, then read the state, then wait: `finish` keeps no wake-up.
    Notify::Waiter subscribe() const { return waiters_.subscribe(); }
    // The signal `finish` fires, for `wait_until`.
    Notify& finish_signal() const { return waiters_; }

private:
    mutable Notify waiters_;
    // Read on every pass of the coordinator and the waits: lock-free flags,
    // the state stored with release after the result.
    std::atomic<bool> background_{false};
    std::atomic<TaskEntryState> state_{TaskEntryState::Running};
    mutable std::mutex progress_mu_;
    std::string progress_;
    std::size_t progress_chars_ = 0;
    mutable std::mutex result_mu_;
    std::optional<std::string> result_;
    mutable std::mutex active_mu_;
    std::optional<std::int64_t> last_active_at_;
};

using TaskEntryRef = std::shared_ptr<TaskEntry>;

class TaskRegistry : public BaseApp {
public:
    using ChatTasks = dao::ShardedMap<TaskEntryRef>;

    TaskRegistry();
    std::string_view name() const override { return "TaskRegistry"; }
    // Cancels the running tasks and empties the registry.
    boost::asio::awaitable<void> on_exit() override;

    // Replaces an entry of the same chat and task id.
    void insert(TaskEntryRef entry) const;
    void remove(const std::string& chat_id, const std::string& task_id) const;
    TaskEntryRef get(const std::string& chat_id, const std::string& task_id) const;
    // The chat's entries, oldest first.
    std::vector<TaskEntryRef> list(const std::string& chat_id) const;

    // Cancels the running tasks the request started, in every chat.
    void cancel_by_req_id(const std::string& req_id) const;
    // Cancels the first running task of the call; false when there is none.
    bool cancel_by_call_id(const std::string& call_id) const;
    std::optional<std::int16_t> event_status_by_call_id(const std::string& call_id) const;
    // Drops the first finished foreground entry of the call, if any.
    void remove_finished_by_call_id(const std::string& call_id) const;
    // Cancels every running task, then empties the registry; how many ran.
    std::size_t cancel_all() const;

private:
    // The first entry (in map order) that `pick` accepts.
    template <class Pick>
    TaskEntryRef find_first(Pick&& pick) const;
    std::shared_ptr<dao::ShardedMap<std::shared_ptr<ChatTasks>>> tasks_;
};

}  // namespace velmora
