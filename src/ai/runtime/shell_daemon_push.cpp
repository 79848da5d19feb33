/*
 * Gathers a chat's background work from the shell registry and the wake bus and sends it to the
 * chat's room as agent events. The list goes out whole, while live output goes out as pieces cut
 * from a process's output buffer. Both paths end in broadcast, which does nothing without a socket
 * manager. wrap_chunk_callback ties the live path to an existing chunk callback.
 */
#include "ai/runtime/shell_daemon_push.hpp"

#include <algorithm>

#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/socket_context.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

std::vector<RespAgentShellDaemonRow> ShellDaemonPush::rows(const std::string& chat_id) const {
    std::vector<RespAgentShellDaemonRow> out;
    if (registry_) {
        for (const auto& e : registry_->list(chat_id)) {
            if (e.is_resident() && e.running()) out.push_back(e.to_daemon_row());
        }
    }
    if (wake_) {
        for (const auto& s : wake_->list(chat_id)) {
            if (s.kind == WakeSourceKind::Loop) out.push_back(s.to_daemon_row());
        }
    }
    // Processes were appended first, so on equal start times the stable sort keeps them ahead of
    // loops.
    std::stable_sort(out.begin(), out.end(), [](const RespAgentShellDaemonRow& a, const RespAgentShellDaemonRow& b) {
        return a.started_ms < b.started_ms;
    });
    return out;
}

void ShellDaemonPush::broadcast(const std::string& chat_id, RespEventAgent event) const {
    if (!ws_) return;
    const auto item = event.to_ai_chat_item(chat_id, std::nullopt, std::nullopt);
    ws_->broadcast(chat_id, RespSocketContext{item.type, chat_id, json::to_value(item)});
}

// Sends the full list, not a change, so an ended process disappears by being absent; an empty list
// is sent too.
void ShellDaemonPush::push_daemon_list(const std::string& chat_id) const {
    broadcast(chat_id, RespEventAgent(RespEventAgent::Kind::ShellDaemon, RespAgentShellDaemon{chat_id, rows(chat_id)}));
}

void ShellDaemonPush::push_daemon_chunk(const std::string& chat_id, const std::string& process_id,
                                        std::string delta) const {
    broadcast(chat_id, RespEventAgent(RespEventAgent::Kind::ShellDaemonChunk,
                                      RespAgentShellDaemonChunk{std::move(delta), chat_id, process_id}));
}

namespace {

// By value throughout: the callback may go while a chunk is still handled.
boost::asio::awaitable<void> mirrored_chunk(std::shared_ptr<const ShellDaemonPush> push,
                                            std::shared_ptr<const ChunkCallback> inner,
                                            SharedOutput buffer, std::string chat_id, std::string process_id,
                                            std::shared_ptr<std::atomic<bool>> on, std::string chunk) {
    // What is mirrored is the buffer's growth, not the chunk itself: if the end was 100 and the
    // inner callback adds 20 bytes, since(100) yields those 20. Chunks sharing a buffer must be
    // handled one after another, or each could count the other's text.
    std::uint64_t before = 0;
    {
        std::lock_guard lock(buffer->mu);
        before = buffer->end();
    }
    // Awaited with the lock released, as a mutex held across a suspension could block other users
    // of the buffer.
    co_await (*inner)(std::move(chunk));
    // Read after the inner callback, so a switch made while it ran already counts for this chunk.
    if (!on->load()) co_return;
    std::string gained;
    {
        std::lock_guard lock(buffer->mu);
        gained = std::string(buffer->since(before));
    }
    if (!gained.empty()) push->push_daemon_chunk(chat_id, process_id, std::move(gained));
}

}  // namespace

ChunkCallback ShellDaemonPush::wrap_chunk_callback(ChunkCallback inner, SharedOutput buffer, std::string chat_id,
                                                   std::string process_id,
                                                   std::shared_ptr<std::atomic<bool>> on) const {
    // A second object over the same three pointers, so the callback does not depend on how long
    // this one lives.
    auto self = std::make_shared<const ShellDaemonPush>(wake_, ws_, registry_);
    // The inner callback shared, not copied with each chunk.
    auto shared = std::make_shared<const ChunkCallback>(std::move(inner));
    return [self, shared, buffer, chat_id, process_id, on](std::string chunk) {
        return mirrored_chunk(self, shared, buffer, chat_id, process_id, on, std::move(chunk));
    };
}

VELMORA_COMPONENT(ShellDaemonPush, 200, [](AppRegistry& app) {
    auto wake = app.require<WakeBus>();
    auto ws = app.require<WsManager>();
    return std::make_shared<ShellDaemonPush>(std::move(wake), std::move(ws), app.require<LocalShellRegistry>());
});

}  // namespace velmora
