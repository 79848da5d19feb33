// The socket handle of interactive SSH terminals (types 20-23): one client per
// socket and session, opened with the device's SSH profile, fed keystrokes
// and window sizes, recorded, and closed on request or when the socket goes.
// A session's operations run in arrival order on its own queue.
#pragma once

#include <memory>
#include <string>

#include "base/base_app.hpp"
#include "base/sync.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "platform/web/ws/session_queue.hpp"
#include "remote/ssh/client_ssh.hpp"

namespace velmora {

class WsManager;
class DeviceService;
class ConfigSshService;
class SessionRecordService;
class SshService;

class HandleSsh : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleSsh> {
public:
    HandleSsh(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
              std::shared_ptr<ConfigSshService> configs, std::shared_ptr<SessionRecordService> records,
              std::shared_ptr<SshService> service, std::shared_ptr<ClientSessionFactory> factory);

    std::string_view name() const override { return "HandleSsh"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override { return type >= 20 && type <= 23; }
    boost::asio::awaitable<void> handle_close(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

private:
    boost::asio::awaitable<void> open(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> open_ssh_session(WsSocketPtr socket, WsMessage msg,
                                                  std::shared_ptr<SshContext> context, std::string device_name,
                                                  WindowSize size, SessionQueue::Cancel cancel);
    boost::asio::awaitable<void> close(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> write(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> resize(WsSocketPtr socket, WsMessage msg);
    SshEventSink build_sink(WsSocketPtr socket, WsMessage msg, std::string device_name, WindowSize size);

    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> configs_;
    std::shared_ptr<SessionRecordService> records_;
    std::shared_ptr<SshService> service_;
    std::shared_ptr<ClientSessionFactory> factory_;
    QueuedSessions<ClientSsh> sessions_{"HandleSsh"};
};

// The answers to SSH prompts (type 30), routed to the open that asked.
class HandleSshAuth : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleSshAuth> {
public:
    HandleSshAuth(std::shared_ptr<WsManager> ws, std::shared_ptr<ClientSessionFactory> factory);
    std::string_view name() const override { return "HandleSshAuth"; }
    boost::asio::awaitable<void> start() override;
    bool contains_type(std::int16_t type) const override { return type == 30; }
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ClientSessionFactory> factory_;
};

}  // namespace velmora
