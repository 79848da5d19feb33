// Keeps a chat's panel of background work up to date: the list of its
// resident local processes and loop monitors, and the live output of the
// processes mounted there. Broadcast to the chat's room, never stored.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/runtime/tool_call_chunk_push.hpp"
#include "base/base_app.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

class WakeBus;
class WsManager;
class LocalShellRegistry;

class ShellDaemonPush : public BaseApp {
public:
    ShellDaemonPush(std::shared_ptr<const WakeBus> wake, std::shared_ptr<WsManager> ws,
                    std::shared_ptr<const LocalShellRegistry> registry)
        : wake_(std::move(wake)), ws_(std::move(ws)), registry_(std::move(registry)) {}
    std::string_view name() const override { return "ShellDaemonPush"; }

    // Running resident processes, then loop monitors, stably by start time.
    std::vector<RespAgentShellDaemonRow> rows(const std::string& chat_id) const;
    void push_daemon_list(const std::string& chat_id) const;
    void push_daemon_chunk(const std::string& chat_id, const std::string& process_id, std::string delta) const;
    // Every chunk goes through `inner`; while `on` is set, the text it added
    // to `buffer` is mirrored to the panel as well.
    ChunkCallback wrap_chunk_callback(ChunkCallback inner, SharedOutput buffer, std::string chat_id,
                                      std::string process_id, std::shared_ptr<std::atomic<bool>> on) const;

private:
    void broadcast(const std::string& chat_id, RespEventAgent event) const;

    std::shared_ptr<const WakeBus> wake_;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<const LocalShellRegistry> registry_;
};

}  // namespace velmora
