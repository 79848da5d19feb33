// The interactive SSH terminal client: one per terminal session of the
// interface. Open connects through the session factory and starts the driver
// that copies remote output to the sink and the user's input to the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/cancel_session.hpp"
#include "core/model/ws/open_step.hpp"
#include "core/model/ws/req_payload.hpp"
#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

// One event of an SSH terminal; the socket types are 20, 21, 23, 24, 25.
struct RespEventSsh {
    struct Opened {};
    struct Closed {};
    struct Output { std::string bytes; };
    struct OpenStep { OpenSshStep step; };
    struct OsType { std::int16_t code = 0; };
    std::variant<Opened, Closed, Output, OpenStep, OsType> kind;

    std::int16_t code() const;
    static RespEventSsh on_open_step(OpenSshStep s) { return {OpenStep{std::move(s)}}; }
    static std::optional<RespEventSsh> on_auth_banner(const std::string& text) { return RespEventSsh{Output{text}}; }
    static std::optional<RespEventSsh> on_session_closed() { return std::nullopt; }
};

using SshEventSink = std::function<boost::asio::awaitable<void>(RespEventSsh)>;

class ClientSsh {
public:
    static constexpr std::size_t kQueueDepth = 128;
    struct Session;

    // `open_id` names the open in the session factory (its cancel).
    ClientSsh(std::string open_id, std::shared_ptr<ClientSessionFactory> factory);
    ~ClientSsh();

    // `stop`, once cancelled, ends the connect and its prompts at once.
    boost::asio::awaitable<void> open(std::shared_ptr<SshContext> context, SshEventSink sink,
                                      std::optional<CancelNotify> stop = std::nullopt);
    boost::asio::awaitable<void> write(std::string bytes);
    boost::asio::awaitable<void> set_window_size(WindowSize size);
    boost::asio::awaitable<void> close();

    const std::string& open_id() const { return open_id_; }

private:
    std::string open_id_;
    std::atomic<bool> opened_{false};
    std::shared_ptr<ClientSessionFactory> factory_;
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

}  // namespace velmora
