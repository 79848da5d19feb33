// The headless Telnet shell: logs in to a device without a terminal window,
// switches its pager off and runs commands, each ending when the device
// prompt comes back. Open, commands and close of one shell are serialised on
// one lock; a shell never closes itself on an error, its owner decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/entity/term_base.hpp"
#include "core/shared.hpp"

namespace velmora {

class AsyncMutex;
namespace telnet {
class TelnetPermit;
}

struct TelnetTarget {
    Shared<entity::config_telnet::Model> config;
    Shared<entity::device::Model> device;
};

// Gets each non-empty piece read after a command line was written.
using OutputChunkCallback = std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string)>>;

class ClientTelnetShell {
public:
    struct Session;
    static constexpr std::size_t kWindow = 4096;

    explicit ClientTelnetShell(std::string session_id);
    ~ClientTelnetShell();

    // Waits up to `gate_wait` for a gate slot (limit `max_sessions`, 5 below 1).
    boost::asio::awaitable<void> open(const TelnetTarget& target,
                                      std::chrono::steady_clock::duration gate_wait = std::chrono::seconds(60));
    boost::asio::awaitable<void> open_with_permit(const TelnetTarget& target, telnet::TelnetPermit permit);
    // The joined output of the command's non-blank lines.
    boost::asio::awaitable<std::string> exec(std::string command, std::chrono::steady_clock::duration timeout,
                                             OutputChunkCallback on_chunk = nullptr);
    // Never fails; closing a closed shell does nothing.
    boost::asio::awaitable<void> close();

    const std::string& session_id() const { return session_id_; }
    bool is_open() const;

    static std::string resolve_terminal_type(const TelnetTarget& target);
    static std::optional<std::string> resolve_disable_paging(const TelnetTarget& target, std::uint16_t os_code);
    static std::optional<std::string> pick_credential(const std::optional<std::string>& credential, std::uint32_t sent,
                                                      bool prompt_on_screen);
    static std::size_t window_start(std::string_view text);
    static std::string tail_view(std::string_view text);
    // Known OS codes pass; every other code is 0.
    static std::uint16_t known_os_code(std::int16_t os_type);

private:
    std::string session_id_;
    std::shared_ptr<AsyncMutex> mutex_;
    std::unique_ptr<Session> session_;
};

}  // namespace velmora
