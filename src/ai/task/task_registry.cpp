/*
 * Keeps the tasks of each chat together with their state, progress and result. An entry takes text
 * through append_progress and ends through finish, while readers get copies made under its locks
 * or load its atomics. TaskRegistry holds a map of chats, each a map by task id, so lookups by
 * call or request id walk the chats. Cancelling here only fires an entry's token; the state
 * changes when finish is called. On creation the registry hooks its status lookup, cleanup and
 * cancelling into two other components.
 */
#include "ai/task/task_registry.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/agent/role_output.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/system/app_registry.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

std::string_view display_name(TaskEntryKind kind) {
    switch (kind) {
        case TaskEntryKind::Subagent: return "子代理";
        case TaskEntryKind::ImageRead: return "图片识别";
        case TaskEntryKind::ImageGenerate: return "图片生成";
        case TaskEntryKind::PdfRead: return "PDF 版面识别";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new kind is not handled above.
    return "子代理";
}

std::string_view tool_name(TaskEntryKind kind) {
    switch (kind) {
        case TaskEntryKind::Subagent: return "task";
        case TaskEntryKind::ImageRead: return "image_read";
        case TaskEntryKind::ImageGenerate: return "image_generate";
        case TaskEntryKind::PdfRead: return "pdf_read";
    }
    return "task";
}

std::string_view display_name(TaskEntryState state) {
    switch (state) {
        case TaskEntryState::Running: return "running";
        case TaskEntryState::Done: return "done";
        case TaskEntryState::Failed: return "failed";
        case TaskEntryState::Cancelled: return "cancelled";
    }
    return "running";
}

namespace task_clock {
namespace {
std::mutex clock_mu;
// Touch the returned function only with clock_mu held. As a local static it is built on first use,
// whatever the order in which other globals start.
std::function<std::int64_t()>& clock_fn() {
    static std::function<std::int64_t()> fn;
    return fn;
}
}  // namespace

std::int64_t now() {
    {
        std::lock_guard lk(clock_mu);
        // The test clock runs under clock_mu, which is not recursive, so it must not call now() or
        // set_for_test itself.
        if (clock_fn()) return clock_fn()();
    }
    return time_util::now_millis();
}

void set_for_test(std::function<std::int64_t()> clock) {
    std::lock_guard lk(clock_mu);
    clock_fn() = std::move(clock);
}
}  // namespace task_clock

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// one in the middle does: "a\r\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::string_view> split_task_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        // A '\r' goes only as part of "\r\n"; one at the very end of the text, with no newline
        // after it, stays in the line.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

namespace {

// Advances by the decoded length of each character, so "é" in its two-byte form counts as one,
// where size() would say 2.
std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8_util::decode_at(text, at).len) ++n;
    return n;
}

// Whole seconds from `from` to `to`, never below zero.
std::int64_t seconds_between(std::int64_t from, std::int64_t to) { return to > from ? (to - from) / 1000 : 0; }

}  // namespace

TaskEntry::TaskEntry() : TaskEntry(TaskEntryKind::Subagent, {}, {}, {}, {}, {}, CancellationToken{}) {}

TaskEntry::TaskEntry(TaskEntryKind kind, std::string req_id, std::string chat_id, std::string task_id,
                     std::string call_id, std::string description, CancellationToken cancel)
    : description(std::move(description)),
      chat_id(std::move(chat_id)),
      task_id(std::move(task_id)),
      call_id(std::move(call_id)),
      req_id(std::move(req_id)),
      cancel(std::move(cancel)),
      started_at(task_clock::now()),
      kind(kind) {}

TaskEntryState TaskEntry::state() const { return state_.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in state(), which makes the writes above it
// visible to a reader that sees the new state. Waiters are woken last, so none wakes to find the
// old state. Without a result, whatever result_ held stays.
void TaskEntry::finish(TaskEntryState state, std::optional<std::string> result) {
    // The result and the time before the state: whoever sees the end sees what came with it.
    if (result) {
        std::lock_guard lk(result_mu_);
        result_ = std::move(result);
    }
    {
        std::lock_guard lk(active_mu_);
        last_active_at_ = task_clock::now();
    }
    state_.store(state, std::memory_order_release);
    waiters_.notify_all();
}

std::optional<std::string> TaskEntry::result() const {
    std::lock_guard lk(result_mu_);
    return result_;
}

// Keeps only the newest kProgressChars characters, dropping the oldest. If the limit were 10,
// adding 5 characters to 8 would make 13 and cut 3 from the front. The two mutexes are taken one
// after the other, never nested, so they impose no lock order.
void TaskEntry::append_progress(std::string_view text) {
    {
        std::lock_guard lk(progress_mu_);
        progress_ += text;
        progress_chars_ += count_chars(text);
        if (progress_chars_ > kProgressChars) {
            std::size_t drop = progress_chars_ - kProgressChars, at = 0;
            // Steps over whole characters to find the byte offset, so the cut does not leave half
            // a UTF-8 sequence at the front.
            for (; drop > 0 && at < progress_.size(); --drop) at += utf8_util::decode_at(progress_, at).len;
            progress_.erase(0, at);
            progress_chars_ = kProgressChars;
        }
    }
    std::lock_guard lk(active_mu_);
    last_active_at_ = task_clock::now();
}

std::string TaskEntry::progress() const {
    std::lock_guard lk(progress_mu_);
    return progress_;
}

// Counts lines in the kept text only, so the number can fall once old progress has been cut.
std::size_t TaskEntry::progress_lines() const {
    std::lock_guard lk(progress_mu_);
    return split_task_lines(progress_).size();
}

std::optional<std::int64_t> TaskEntry::last_active_at() const {
    std::lock_guard lk(active_mu_);
    return last_active_at_;
}

bool TaskEntry::background() const { return background_.load(std::memory_order_acquire); }

void TaskEntry::mark_background() { background_.store(true, std::memory_order_release); }

std::int16_t TaskEntry::event_status() const {
    const auto s = state();
    // Background matters only while running: a detached task reports 1, then 2, 4 or 5 once it
    // ends, like one that was never detached.
    if (s == TaskEntryState::Running && background()) return 1;
    switch (s) {
        case TaskEntryState::Running: return 0;
        case TaskEntryState::Done: return 2;
        case TaskEntryState::Failed: return 4;
        case TaskEntryState::Cancelled: return 5;
    }
    return 0;
}

std::string TaskEntry::summary_text() const {
    // One reading serves both durations. Started at 1000, last active at 4000 and now 9500 gives
    // 8s run and 5s silent, as part seconds are dropped.
    const auto now = task_clock::now();
    std::string line;
    // Shows the first line that is not blank, with its indentation, and adds "..." only when it
    // was cut. A blank description leaves the field empty.
    for (auto l : split_task_lines(description)) {
        if (utf8_util::trim(l).empty()) continue;
        line = char_count(l) > kDescriptionChars ? first_chars(l, kDescriptionChars) + "..." : std::string(l);
        break;
    }
    return fmt::format("task_id={} 类型={} 状态={} 已运行={}s 静默={}s 进度行数={} 任务={}", task_id,
                       display_name(kind), display_name(state()), seconds_between(started_at, now),
                       seconds_between(last_active_at().value_or(started_at), now), progress_lines(), line);
}

// ---- registry

TaskRegistry::TaskRegistry() : tasks_(std::make_shared<dao::ShardedMap<std::shared_ptr<ChatTasks>>>()) {}

void TaskRegistry::insert(TaskEntryRef entry) const {
    if (!entry) return;
    auto chat = tasks_->get_or_insert(entry->chat_id, [] { return std::make_shared<ChatTasks>(); });
    // Copied before the entry is moved: reading entry->task_id in the same call as
    // std::move(entry) could meet an already emptied pointer.
    std::string task_id = entry->task_id;
    chat->put(std::move(task_id), std::move(entry));
}

// Only the task goes; its chat's map stays in tasks_ even when that leaves it empty.
void TaskRegistry::remove(const std::string& chat_id, const std::string& task_id) const {
    if (auto chat = tasks_->get(chat_id)) (*chat)->remove(task_id);
}

TaskEntryRef TaskRegistry::get(const std::string& chat_id, const std::string& task_id) const {
    auto chat = tasks_->get(chat_id);
    if (!chat) return nullptr;
    // An unknown task gives null just as an unknown chat does, so callers have one case to check.
    return (*chat)->get(task_id).value_or(nullptr);
}

std::vector<TaskEntryRef> TaskRegistry::list(const std::string& chat_id) const {
    auto chat = tasks_->get(chat_id);
    if (!chat) return {};
    auto out = (*chat)->values();
    // Oldest first; entries with the same start time keep the order in which values() gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const TaskEntryRef& a, const TaskEntryRef& b) { return a->started_at < b->started_at; });
    return out;
}

template <class Pick>
TaskEntryRef TaskRegistry::find_first(Pick&& pick) const {
    TaskEntryRef found;
    // Copies of the chat maps first: no registry lock is held while entries are read.
    for (const auto& chat : tasks_->values()) {
        chat->for_each([&](const std::string&, const TaskEntryRef& e) {
            // for_each has no early stop here, so the `found` test makes the remaining entries
            // no-ops. Which match comes first depends on the map's order.
            if (!found && pick(*e)) found = e;
        });
        if (found) break;
    }
    return found;
}

void TaskRegistry::cancel_by_req_id(const std::string& req_id) const {
    for (const auto& chat : tasks_->values()) {
        for (const auto& e : chat->values()) {
            if (e->req_id == req_id && !e->finished()) e->cancel.cancel();
        }
    }
}

// True means a token was fired, not that the task has stopped. A finished task no longer matches
// and gives false.
bool TaskRegistry::cancel_by_call_id(const std::string& call_id) const {
    auto e = find_first([&](const TaskEntry& t) { return t.call_id == call_id && !t.finished(); });
    if (!e) return false;
    e->cancel.cancel();
    return true;
}

std::optional<std::int16_t> TaskRegistry::event_status_by_call_id(const std::string& call_id) const {
    auto e = find_first([&](const TaskEntry& t) { return t.call_id == call_id; });
    if (!e) return std::nullopt;
    return e->event_status();
}

// A finished background task is kept, so it can still be fetched by its task id.
void TaskRegistry::remove_finished_by_call_id(const std::string& call_id) const {
    auto e = find_first(
        [&](const TaskEntry& t) { return t.call_id == call_id && t.finished() && !t.background(); });
    if (e) remove(e->chat_id, e->task_id);
}

std::size_t TaskRegistry::cancel_all() const {
    std::vector<TaskEntryRef> running;
    for (const auto& chat : tasks_->values()) {
        for (const auto& e : chat->values()) {
            if (!e->finished()) running.push_back(e);
        }
    }
    // With nothing running it returns before the clear, so finished entries stay registered.
    if (running.empty()) return 0;
    spdlog::info("[ai] 退出前取消 {} 个后台任务", running.size());
    // `running` shares ownership of the entries, so they outlive the clear below, which also drops
    // finished ones.
    for (const auto& e : running) e->cancel.cancel();
    tasks_->clear();
    return running.size();
}

// Fires the cancels without waiting for the tasks to end. Being an awaitable, it does nothing
// until it is awaited.
boost::asio::awaitable<void> TaskRegistry::on_exit() {
    cancel_all();
    co_return;
}

// Later in the start order than the chat service, so earlier at exit: the
// chat service's exit waits for every session, the nested sessions of
// background tasks too, and only this exit cancels those.
VELMORA_COMPONENT(TaskRegistry, 800, [](AppRegistry& app) {
    auto registry = std::make_shared<TaskRegistry>();
    // The framework's lists: the card status of a call's task and the
    // cancels of a stopped request.
    std::weak_ptr<const TaskRegistry> weak = registry;
    // The callbacks hold a weak pointer, so they do not keep the registry alive. Once it is gone,
    // a status query gives nullopt and the other two do nothing.
    app.require<ToolCallDonePush>()->add_status_source(CallStatusSource{
        [weak](const std::string&, const std::string& call_id) -> std::optional<std::int16_t> {
            auto self = weak.lock();
            return self ? self->event_status_by_call_id(call_id) : std::nullopt;
        },
        [weak](const std::string& call_id) {
            if (auto self = weak.lock()) self->remove_finished_by_call_id(call_id);
        }});
    app.require<ToolManager>()->add_request_cancel([weak](const std::string& req_id) {
        if (auto self = weak.lock()) self->cancel_by_req_id(req_id);
    });
    return registry;
});

}  // namespace velmora
