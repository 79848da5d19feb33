// The interactive Telnet terminal behind one terminal session: open takes a
// gate slot, connects, probes and negotiates, then a reader task decodes the
// stream (answering option requests, logging in, detecting the OS) and a
// dispatch task hands the events to the session's sink in order.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cancel_session.hpp"
#include "core/model/ws/req_payload.hpp"
#include "remote/telnet/telnet_types.hpp"

namespace velmora {

struct TelnetAuthMeta;

class ClientTelnet : public std::enable_shared_from_this<ClientTelnet> {
public:
    struct State;
    struct Session;

    static std::shared_ptr<ClientTelnet> create();
    ~ClientTelnet();

    boost::asio::awaitable<void> open(std::shared_ptr<TelnetContext> context, TelnetEventSink sink);
    // What the user typed: it also ends the automatic login, so nothing is
    // typed on the user's behalf afterwards. Typed before the login is over,
    // it waits for it (see kLoginWait), or for `stop`; typed (at `typed_at`)
    // before a login that the device refused, it is dropped, and the
    // terminal is told once (kTypedAheadDropped).
    boost::asio::awaitable<void> write(std::string bytes, std::optional<CancelNotify> stop = std::nullopt,
                                       std::optional<std::chrono::steady_clock::time_point> typed_at = std::nullopt);
    static constexpr const char* kTypedAheadDropped =
        "The automatic login was refused: input typed before it was not sent.";
    // How long input waits for an automatic login that neither reaches the
    // shell nor gives up: the device went quiet, the input is the user's.
    static constexpr std::chrono::seconds kLoginWait{20};
    boost::asio::awaitable<void> set_window_size(WindowSize size);
    // Always succeeds; the client can be opened again afterwards.
    boost::asio::awaitable<void> close();

    // Set by a close that arrives while an open is running.
    CancelSession& cancel_session() { return cancel_; }
    bool is_opened() const;

    // Connect time-out: 3 s when absent, else the value held within 3..120 s
    // (values below 4 give 3).
    static std::chrono::seconds connect_timeout(std::optional<std::uint64_t> configured);

private:
    ClientTelnet();
    boost::asio::awaitable<void> send(std::string bytes);
    // A text event, behind the session's events already queued.
    boost::asio::awaitable<void> tell(std::string text);
    friend struct TelnetReader;
    friend boost::asio::awaitable<bool> try_login(std::shared_ptr<ClientTelnet> client, std::string bytes);

    std::shared_ptr<State> state_;
    CancelSession cancel_;
};

}  // namespace velmora
