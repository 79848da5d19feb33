// The socket handle of local terminals (types 0-4): own shells in a PTY, and
// views attached to shells of the session hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include "base/base_app.hpp"
#include "platform/module/shell/shell_session_hub.hpp"
#include "platform/service/service_session_record.hpp"
#include "platform/service/service_shell.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "platform/web/ws/socket_sessions.hpp"

namespace velmora {

// The client kept for one terminal session.
struct ShellSessionClient {
    std::variant<std::shared_ptr<ClientShellPty>, std::shared_ptr<ShellSessionRecord>> client;
    std::uint64_t view_token = 0;  // which view of a hub record is this client's
    boost::asio::awaitable<void> write(std::string bytes);
    boost::asio::awaitable<void> set_window_size(WindowSize size);
    boost::asio::awaitable<void> close();
};

class HandleShell : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleShell> {
public:
    HandleShell(std::shared_ptr<WsManager> ws, std::shared_ptr<ShellSessionHub> hub,
                std::shared_ptr<SessionRecordService> records, std::shared_ptr<ShellService> shells);

    std::string_view name() const override { return "HandleShell"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override { return type >= 0 && type <= 4; }
    boost::asio::awaitable<void> handle_close(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

private:
    // An open that fails is answered on its session with a text naming why.
    boost::asio::awaitable<void> open(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> open_session(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> close(WsSocketPtr socket, WsMessage msg);
    // Closes a client taken from the registry, then ends its recording.
    boost::asio::awaitable<void> end_shell(const std::string& socket_id, const std::string& session_id,
                                           std::shared_ptr<ShellSessionClient> client);
    boost::asio::awaitable<void> write(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> resize(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> snapshot(WsSocketPtr socket, WsMessage msg);
    // The generation an open's client was stored under, once it is: see `may_speak`.
    using Stored = std::shared_ptr<std::atomic<std::uint64_t>>;
    ShellEventSink build_sink(WsSocketPtr socket, std::string session_id, std::string shell_id, WindowSize size,
                              Stored stored);
    ShellEventSink build_viewer(WsSocketPtr socket, std::string session_id, Stored stored);
    // Stores an open's client; gives the one it replaced.
    std::shared_ptr<ShellSessionClient> store(const WsSocket& socket, const std::string& session_id,
                                              std::shared_ptr<ShellSessionClient> client, const Stored& stored);

    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ShellSessionHub> hub_;
    std::shared_ptr<SessionRecordService> records_;
    std::shared_ptr<ShellService> shells_;
    SocketSessions<ShellSessionClient> sessions_;
};

}  // namespace velmora
