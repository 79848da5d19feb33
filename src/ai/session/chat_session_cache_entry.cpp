/*
 * Holds the state that the parts of one request share while it runs, and lets receivers wait for a
 * change of the confirm mode. The members fixed at construction are read without a lock, while the
 * changing texts, lists and usage counters sit under separate mutexes and are handed out as
 * copies. The confirm mode lives in a state shared by the sender and its receivers: the sender
 * raises a version and wakes them, and each receiver compares that version with the last one it
 * saw.
 */
#include "ai/session/chat_session_cache_entry.hpp"

#include <algorithm>

#include "ai/tools/tool_base.hpp"

namespace velmora {

// ---- confirm-mode watch

ConfirmModeWatch::Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    // Starting at the current version means changed() reports only later writes; the mode already
    // in force is read with borrow().
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
}

ConfirmMode ConfirmModeWatch::Receiver::borrow() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
}

boost::asio::awaitable<bool> ConfirmModeWatch::Receiver::changed() {
    for (;;) {
        // Subscribed before the version is checked, so that a change landing between the check and
        // the wait can still wake this waiter.
        auto waiter = state_->changed.subscribe();
        {
            std::shared_lock lock(state_->mutex);
            // Writes made between two calls are reported as one: with seen_ at 2 and the version
            // at 5, a single true is returned, seen_ becomes 5 and borrow() gives the latest mode.
            if (state_->version != seen_) {
                seen_ = state_->version;
                co_return true;
            }
            // Tested after the version, so a last change made before closing is still reported and
            // only the following call returns false.
            if (state_->closed) co_return false;
        }
        // The lock is released by now, so the sender can write during the wait. Waking up proves
        // nothing by itself; the loop checks again.
        co_await waiter.wait();
    }
}

ConfirmModeWatch::ConfirmModeWatch(ConfirmMode initial) : state_(std::make_shared<State>()) {
    // Needs no lock, as no receiver can hold the state yet, and the version stays 0 because the
    // initial mode is not a change.
    state_->value = initial;
}

ConfirmModeWatch::~ConfirmModeWatch() {
    {
        // Receivers share ownership of the state, so they can still read the flag and the last
        // mode after the sender is gone.
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
    }
    state_->changed.notify_all();
}

ConfirmMode ConfirmModeWatch::get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
}

bool ConfirmModeWatch::send_if_changed(ConfirmMode mode) {
    {
        std::unique_lock lock(state_->mutex);
        if (state_->value == mode) return false;
        state_->value = mode;
        ++state_->version;
    }
    // Called after the lock is released, so woken receivers do not run straight into it.
    state_->changed.notify_all();
    return true;
}

// ---- entry

ChatSessionCacheEntry::ChatSessionCacheEntry(std::string summary, std::uint64_t token_limit,
                                             std::shared_ptr<SharedHistory> messages_,
                                             entity::ai_provide::Model provide_, std::string item_id_,
                                             std::vector<entity::ai_chat_memory::MemoryTurn> turns,
                                             std::optional<entity::ai_chat_memory::ChatScene> scene,
                                             std::shared_ptr<const ReqChatContext> context_, ToolList tools_,
                                             CancellationToken cancel_token_)
    : messages(std::move(messages_)),
      item_id(std::move(item_id_)),
      provide(std::move(provide_)),
      context(std::move(context_)),
      tools(std::move(tools_)),
      cancel_token(std::move(cancel_token_)),
      summary_(std::move(summary)),
      turns_(std::move(turns)),
      scene_(std::move(scene)),
      confirm_mode_(context->confirm_mode),
      token_limit_(token_limit) {}

entity::ai_provide::Model ChatSessionCacheEntry::light_provide() const {
    std::lock_guard lock(light_mu_);
    return light_override_ ? *light_override_ : provide;
}

// Passing no row drops the override, and light_provide falls back to the fixed one.
void ChatSessionCacheEntry::set_light_override(std::optional<entity::ai_provide::Model> row) {
    std::lock_guard lock(light_mu_);
    light_override_ = std::move(row);
}

std::vector<kiln_core::Message> ChatSessionCacheEntry::messages_without_addon() const {
    std::vector<kiln_core::Message> all;
    {
        // Held only for the copy, so the history and addon mutexes are not nested and the
        // filtering does not block the run.
        std::lock_guard lock(messages->mu);
        all = messages->messages;
    }
    auto addon = addon_messages();
    if (addon.empty()) return all;
    // Matches by equality and not by position: a history of A, X, B, X with the addon X gives A,
    // B. An ordinary message equal to an addon is dropped as well.
    std::erase_if(all, [&](const kiln_core::Message& m) { return std::find(addon.begin(), addon.end(), m) != addon.end(); });
    return all;
}

// Like the accessors below, this returns a copy that later setters cannot alter. Two separate
// calls may see different moments; live_view reads several values together.
std::string ChatSessionCacheEntry::summary() const {
    std::lock_guard lock(summary_mu_);
    return summary_;
}
void ChatSessionCacheEntry::set_summary(std::string text) {
    std::lock_guard lock(summary_mu_);
    summary_ = std::move(text);
}
std::vector<entity::ai_chat_memory::MemoryTurn> ChatSessionCacheEntry::turns() const {
    std::lock_guard lock(turns_mu_);
    return turns_;
}
void ChatSessionCacheEntry::set_turns(std::vector<entity::ai_chat_memory::MemoryTurn> turns) {
    std::lock_guard lock(turns_mu_);
    turns_ = std::move(turns);
}
std::optional<entity::ai_chat_memory::ChatScene> ChatSessionCacheEntry::scene() const {
    std::lock_guard lock(scene_mu_);
    return scene_;
}
// Takes a plain value, so a scene can be replaced but not cleared again.
void ChatSessionCacheEntry::set_scene(entity::ai_chat_memory::ChatScene scene) {
    std::lock_guard lock(scene_mu_);
    scene_ = std::move(scene);
}
std::optional<std::string> ChatSessionCacheEntry::todo_snapshot() const {
    std::lock_guard lock(todo_mu_);
    return todo_snapshot_;
}
void ChatSessionCacheEntry::set_todo_snapshot(std::string text) {
    std::lock_guard lock(todo_mu_);
    todo_snapshot_ = std::move(text);
}
std::optional<std::string> ChatSessionCacheEntry::parent_req_id() const {
    std::lock_guard lock(parent_mu_);
    return parent_req_id_;
}
void ChatSessionCacheEntry::set_parent_req_id(std::string id) {
    std::lock_guard lock(parent_mu_);
    parent_req_id_ = std::move(id);
}
std::vector<std::pair<std::string, std::string>> ChatSessionCacheEntry::agents_docs() const {
    std::lock_guard lock(docs_mu_);
    return agents_docs_;
}
void ChatSessionCacheEntry::add_agents_doc(std::string path, std::string text) {
    std::lock_guard lock(docs_mu_);
    // The first text stored for a path stays: a second add with the same path is ignored, even if
    // its text differs.
    for (const auto& [p, _] : agents_docs_) {
        if (p == path) return;
    }
    agents_docs_.emplace_back(std::move(path), std::move(text));
}
std::vector<std::string> ChatSessionCacheEntry::changed_paths() const {
    std::lock_guard lock(paths_mu_);
    return changed_paths_;
}
void ChatSessionCacheEntry::add_changed_path(std::string path) {
    std::lock_guard lock(paths_mu_);
    // Keeps each path once, in the order of its first change.
    if (std::find(changed_paths_.begin(), changed_paths_.end(), path) == changed_paths_.end()) {
        changed_paths_.push_back(std::move(path));
    }
}
std::vector<kiln_core::Message> ChatSessionCacheEntry::addon_messages() const {
    std::lock_guard lock(addon_mu_);
    return addon_messages_;
}
void ChatSessionCacheEntry::set_addon_messages(std::vector<kiln_core::Message> messages_) {
    std::lock_guard lock(addon_mu_);
    addon_messages_ = std::move(messages_);
}
std::uint64_t ChatSessionCacheEntry::token_limit() const {
    std::lock_guard lock(limit_mu_);
    return token_limit_;
}
SessionUsage ChatSessionCacheEntry::usage() const {
    std::lock_guard lock(usage_mu_);
    return usage_;
}
// Counts as one completion. Starting from zero, add_usage(100, 20) followed by add_usage(300, 50,
// 3) gives 400 input tokens, 70 output tokens and 4 completions.
void ChatSessionCacheEntry::add_usage(std::uint64_t input_tokens, std::uint64_t output_tokens) {
    std::lock_guard lock(usage_mu_);
    usage_.input_tokens += input_tokens;
    usage_.output_tokens += output_tokens;
    ++usage_.completions;
}
void ChatSessionCacheEntry::add_usage(std::uint64_t input_tokens, std::uint64_t output_tokens, std::uint64_t calls) {
    std::lock_guard lock(usage_mu_);
    usage_.input_tokens += input_tokens;
    usage_.output_tokens += output_tokens;
    usage_.completions += calls;
}
void ChatSessionCacheEntry::set_context_tokens(std::uint64_t count) {
    std::lock_guard lock(usage_mu_);
    // Replaces the earlier figure instead of adding to it, unlike the totals beside it.
    usage_.context_tokens = count;
}

const ChatSessionCacheEntry::RunToolFlags& ChatSessionCacheEntry::run_tool_flags() const {
    // Threads arriving during the first call wait for it to finish. The flags are not written
    // afterwards, which is why a plain reference can be returned without a lock.
    std::call_once(flags_once_, [this] {
        for (const auto& t : tools) {
            if (!t) continue;
            // The two tests are independent, so one tool may land in both sets; tools sharing a
            // wire name take up one entry.
            if (t->dedup_in_run()) flags_.dedup.emplace(t->wire_name());
            if (t->supersedes_in_run()) flags_.supersede.emplace(t->wire_name());
        }
    });
    return flags_;
}

ChatSessionCacheEntry::LiveView ChatSessionCacheEntry::live_view() const {
    LiveView view;
    // Both mutexes stay held until the return, so the summary cannot change while the rest is
    // read. Other code that needs several of these locks must take them in the same order, or two
    // threads could wait for each other.
    std::lock_guard summary_lock(summary_mu_);
    std::lock_guard limit_lock(limit_mu_);
    view.summary = summary_;
    view.token_limit = token_limit_;
    view.confirm_mode = confirm_mode_.get();
    view.tools = tools;
    return view;
}

std::shared_ptr<ChatSessionCacheEntry::CancelMap> ChatSessionCacheEntry::run_cancels(const std::string& run_id) {
    // Callers share ownership of the map, so one that holds it can go on using it even after the
    // run's entry leaves tool_cancels.
    return tool_cancels.get_or_insert(run_id, [] { return std::make_shared<CancelMap>(kShards); });
}

}  // namespace velmora
