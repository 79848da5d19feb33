// One start of one port-forward rule: the rule's SSH connection (held by an
// anchor record in the session factory) and a local listener (local and
// dynamic kinds) or a server-side listener with its registry entry (remote
// kind). Started at most once; the stop releases everything the start made.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/entity/port_forward.hpp"
#include "remote/forward/resp_event_forward.hpp"
#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

class ConnTasks;
class ForwardTask;

struct ForwardRuntime {
    std::string anchor_id;
    std::optional<std::pair<std::string, std::uint16_t>> remote_bind;
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<ConnTasks> conn_tasks;
    std::shared_ptr<ForwardTask> listener_task;
};

class ClientForward : public std::enable_shared_from_this<ClientForward> {
public:
    static constexpr std::int8_t kLocal = 0, kRemote = 1, kDynamic = 2;

    ClientForward(std::string id, std::shared_ptr<ClientSessionFactory> factory);

    // The port in use, or the failure (the connection is released again).
    // When the connection of a forward that runs (held by a shared pointer)
    // ends, the forward stops and `on_lost` hears why.
    boost::asio::awaitable<std::uint16_t> start(entity::port_forward::Model rule, std::shared_ptr<SshContext> context,
                                                ForwardEventHandler handler, ForwardLostHandler on_lost = {});
    // Listener first, then the conversations, the server-side listener and
    // the connection hold. Without a running forward it does nothing.
    boost::asio::awaitable<void> stop();

    const std::string& id() const { return id_; }

private:
    void connection_lost();

    std::string id_;
    std::atomic<bool> started_{false};
    std::shared_ptr<ClientSessionFactory> factory_;
    ForwardLostHandler on_lost_;
    std::mutex mutex_;  // held only to store or take the runtime and `lost_`
    std::optional<ForwardRuntime> runtime_;
    bool lost_ = false;
};

}  // namespace velmora
