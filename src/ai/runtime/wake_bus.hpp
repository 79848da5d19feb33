// Background work a chat leaves running (background commands, loop monitors)
// registers here as wake sources; their signals wait per chat, and as soon as
// no request of the chat runs, one round of the chat is started with all of
// them in its message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/hook/run_hooks.hpp"
#include "base/base_app.hpp"
#include "core/api/chat_records.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

class ChatSessionCacheManager;

enum class WakeSourceKind : std::uint8_t { Shell = 0, Loop = 1 };

// "Shell" or "Loop", as log lines write the kind.
std::string_view wake_kind_name(WakeSourceKind kind);

struct WakeSource {
    std::string title;
    std::string chat_id;
    std::string id;
    CancellationToken cancel;
    std::shared_ptr<const ReqChatContext> context;
    std::int64_t started_at = 0;
    std::optional<std::string> pattern;  // the wake pattern it was registered with
    WakeSourceKind kind = WakeSourceKind::Shell;

    // The chat from the context, the time now and a fresh token.
    static WakeSource make(WakeSourceKind kind, std::string id, std::string title, std::optional<std::string> pattern,
                           std::shared_ptr<const ReqChatContext> context);
    RespAgentShellDaemonRow to_daemon_row() const;
};

struct WakeSignal {
    std::string text;
    std::string title;
    std::string id;
    std::int64_t at = 0;
    WakeSourceKind kind = WakeSourceKind::Shell;
};

class WakeBus : public BaseApp {
public:
    // Runs one round of a chat to its end; throws the round's failure.
    using RoundRunner =
        std::function<boost::asio::awaitable<void>(std::string req_id, std::shared_ptr<const ReqChatContext> request)>;

    explicit WakeBus(std::shared_ptr<const ChatSessionCacheManager> sessions);
    std::string_view name() const override { return "WakeBus"; }
    // Every source's token cancelled; sources and pending signals dropped.
    boost::asio::awaitable<void> on_exit() override;

    // The chat service hands itself over once it is built.
    void set_round_runner(RoundRunner runner);

    // A source with the same id is replaced without cancelling its token.
    void register_source(WakeSource source);
    std::optional<WakeSource> get(const std::string& chat_id, const std::string& id) const;
    // Oldest first.
    std::vector<WakeSource> list(const std::string& chat_id) const;
    void signal(const std::string& chat_id, const std::string& id, std::string text);
    // The source leaves (uncancelled) with a last signal.
    void finish(const std::string& chat_id, const std::string& id, std::string text);
    // The source leaves with its token cancelled.
    std::optional<WakeSource> stop(const std::string& chat_id, const std::string& id);
    // A deleted chat: its signals dropped, its sources cancelled.
    void release(const std::string& chat_id);
    void on_round_end(const std::string& chat_id) { try_wake(chat_id); }
    // Starts a woken round when the chat is idle and has signals.
    void try_wake(const std::string& chat_id);

    // The message of a woken round; `now_ms` is the time it is built.
    static std::string build_message(const std::vector<WakeSignal>& signals, const std::vector<WakeSource>& running,
                                     std::int64_t now_ms);

    // Chats being woken or running a woken round (for tests and the panel).
    bool is_waking(const std::string& chat_id) const;

private:
    struct State;
    static boost::asio::awaitable<void> woken_round(std::shared_ptr<State> state, std::string chat_id,
                                                    std::vector<WakeSignal> signals,
                                                    std::shared_ptr<const ReqChatContext> context,
                                                    std::string message);
    static void try_wake(const std::shared_ptr<State>& state, const std::string& chat_id);

    std::shared_ptr<State> state_;
};

}  // namespace velmora
