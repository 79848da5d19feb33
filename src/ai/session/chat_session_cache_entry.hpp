// The shared state of one running assistant request: what every part of the
// run reaches through the session cache while the run lasts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/dto/ai_run_context.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/sync.hpp"
#include "core/api/chat_records.hpp"
#include "core/entity/ai_chat_memory.hpp"
#include "core/entity/ai_provide.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora {

class ToolBase;
class RoundGate;
using ToolList = std::vector<std::shared_ptr<ToolBase>>;

// A value with change notification: one sender, any number of receivers.
// Each write that changes the value advances a version; a receiver sees each
// change once. Dropping the sender closes the channel.
class ConfirmModeWatch {
public:
    struct State {
        mutable std::shared_mutex mutex;
        ConfirmMode value = ConfirmMode::Manual;
        std::uint64_t version = 0;
        bool closed = false;
        Notify changed;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state);
        ConfirmMode borrow() const;
        // Ends with true at the next change not yet seen, false once the
        // sender is gone and no change is pending.
        boost::asio::awaitable<bool> changed();

    private:
        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    explicit ConfirmModeWatch(ConfirmMode initial);
    ~ConfirmModeWatch();
    ConfirmModeWatch(const ConfirmModeWatch&) = delete;
    ConfirmModeWatch& operator=(const ConfirmModeWatch&) = delete;

    ConfirmMode get() const;
    // Stores `mode` and wakes the receivers; false (nobody woken) when it was in force.
    bool send_if_changed(ConfirmMode mode);
    Receiver subscribe() const { return Receiver(state_); }

private:
    std::shared_ptr<State> state_;
};

// What the completion loop adds up after each model call.
struct SessionUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t completions = 0;
    std::uint64_t context_tokens = 0;  // the last measured context size
};

class ChatSessionCacheEntry {
public:
    using CancelMap = dao::ShardedMap<CancellationToken>;

    ChatSessionCacheEntry(std::string summary, std::uint64_t token_limit, std::shared_ptr<SharedHistory> messages,
                          entity::ai_provide::Model provide, std::string item_id,
                          std::vector<entity::ai_chat_memory::MemoryTurn> turns,
                          std::optional<entity::ai_chat_memory::ChatScene> scene,
                          std::shared_ptr<const ReqChatContext> context, ToolList tools, CancellationToken cancel_token);
    ChatSessionCacheEntry(const ChatSessionCacheEntry&) = delete;
    ChatSessionCacheEntry& operator=(const ChatSessionCacheEntry&) = delete;

    // Fields that never change after creation.
    const std::shared_ptr<SharedHistory> messages;
    const std::string item_id;
    const entity::ai_provide::Model provide;
    const std::shared_ptr<const ReqChatContext> context;
    const ToolList tools;
    const CancellationToken cancel_token;

    const std::string& chat_id() const { return context->ai_chat_id; }

    // The wire names of the tools whose repeated calls a run answers from the
    // first, and of those whose newer result replaces an older one: `tools`
    // never changes, so each run of the request reads them found once.
    const std::set<std::string>& dedup_tools() const { return run_tool_flags().dedup; }
    const std::set<std::string>& supersede_tools() const { return run_tool_flags().supersede; }

    // The provider row for auxiliary agents: the override, else `provide`.
    entity::ai_provide::Model light_provide() const;
    void set_light_override(std::optional<entity::ai_provide::Model> row);
    // `messages` without every message equal to one of the addon messages.
    std::vector<kiln_core::Message> messages_without_addon() const;

    std::string summary() const;
    void set_summary(std::string text);
    std::vector<entity::ai_chat_memory::MemoryTurn> turns() const;
    void set_turns(std::vector<entity::ai_chat_memory::MemoryTurn> turns);
    std::optional<entity::ai_chat_memory::ChatScene> scene() const;
    void set_scene(entity::ai_chat_memory::ChatScene scene);
    std::optional<std::string> todo_snapshot() const;
    void set_todo_snapshot(std::string text);
    std::optional<std::string> parent_req_id() const;
    void set_parent_req_id(std::string id);
    std::vector<std::pair<std::string, std::string>> agents_docs() const;
    void add_agents_doc(std::string path, std::string text);
    std::vector<std::string> changed_paths() const;
    void add_changed_path(std::string path);
    std::vector<kiln_core::Message> addon_messages() const;
    void set_addon_messages(std::vector<kiln_core::Message> messages);
    std::uint64_t token_limit() const;
    SessionUsage usage() const;
    // Adds one model call's token totals to the tally.
    void add_usage(std::uint64_t input_tokens, std::uint64_t output_tokens);
    // A whole run's totals over `calls` model calls.
    void add_usage(std::uint64_t input_tokens, std::uint64_t output_tokens, std::uint64_t calls);
    // The run's answer was cut off: the round asks the model to continue.
    void mark_auto_continue() { auto_continue_.store(true); }
    bool take_auto_continue() { return auto_continue_.exchange(false); }
    bool auto_continue_marked() const { return auto_continue_.load(); }
    // The room has been told the request is cancelled (type 61).
    void mark_cancel_told() { cancel_told_.store(true); }
    bool cancel_told() const { return cancel_told_.load(); }
    void set_context_tokens(std::uint64_t count);
    // The commit the round's events and model requests wait for, if any; set
    // before the entry is shared.
    const std::shared_ptr<RoundGate>& gate() const { return gate_; }
    void set_gate(std::shared_ptr<RoundGate> gate) { gate_ = std::move(gate); }

    // Summary, token limit, confirm mode and tools taken together, under the
    // summary, limit and mode locks in that order.
    struct LiveView {
        std::string summary;
        std::uint64_t token_limit = 0;
        ConfirmMode confirm_mode = ConfirmMode::Manual;
        ToolList tools;
    };
    LiveView live_view() const;

    ConfirmModeWatch& confirm_mode() { return confirm_mode_; }
    const ConfirmModeWatch& confirm_mode() const { return confirm_mode_; }

    // A request's calls are few and its writers the calls running side by
    // side: a handful of shards, where the process-wide count made every
    // opening build and zero hundreds of them.
    static constexpr std::size_t kShards = 4;
    // Tool-call bookkeeping, each keyed by call id.
    dao::ShardedMap<std::string> tool_ids{kShards};
    dao::ShardedMap<std::string> tool_item_ids{kShards};
    dao::ShardedMap<bool> done_calls{kShards};
    // Run id to that run's call tokens.
    dao::ShardedMap<std::shared_ptr<CancelMap>> tool_cancels{kShards};
    // The run's call tokens, made on first use.
    std::shared_ptr<CancelMap> run_cancels(const std::string& run_id);

private:
    struct RunToolFlags {
        std::set<std::string> dedup;
        std::set<std::string> supersede;
    };
    const RunToolFlags& run_tool_flags() const;

    mutable std::once_flag flags_once_;
    mutable RunToolFlags flags_;
    mutable std::mutex summary_mu_;
    std::string summary_;
    mutable std::mutex turns_mu_;
    std::vector<entity::ai_chat_memory::MemoryTurn> turns_;
    mutable std::mutex scene_mu_;
    std::optional<entity::ai_chat_memory::ChatScene> scene_;
    mutable std::mutex paths_mu_;
    std::vector<std::string> changed_paths_;
    mutable std::mutex addon_mu_;
    std::vector<kiln_core::Message> addon_messages_;
    mutable std::mutex todo_mu_;
    std::optional<std::string> todo_snapshot_;
    mutable std::mutex parent_mu_;
    std::optional<std::string> parent_req_id_;
    ConfirmModeWatch confirm_mode_;
    mutable std::mutex light_mu_;
    std::optional<entity::ai_provide::Model> light_override_;
    mutable std::mutex docs_mu_;
    std::vector<std::pair<std::string, std::string>> agents_docs_;
    mutable std::mutex limit_mu_;
    std::uint64_t token_limit_;
    mutable std::mutex usage_mu_;
    SessionUsage usage_;
    std::atomic<bool> auto_continue_{false};
    std::atomic<bool> cancel_told_{false};
    std::shared_ptr<RoundGate> gate_;
};

}  // namespace velmora
