// Local shells that outlive the terminal tab showing them: the hub keeps them
// by session id with their scrollback, input log, last screen and exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "platform/module/shell/client_shell.hpp"
#include "platform/module/shell/client_shell_pty.hpp"

namespace velmora {

class CancelToken;

struct ShellInputLog {
    std::string input_text;
    std::int64_t at_ms = 0;
    std::uint8_t source = 0;  // 0 typed in the terminal, 1 written by the assistant
};

struct ShellScreenSnapshot {
    std::string screen_text;
    std::int64_t at_ms = 0;
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_col = 0;
};

class ShellSessionRecord : public std::enable_shared_from_this<ShellSessionRecord> {
public:
    static constexpr std::size_t kScrollbackLimit = 262144;
    static constexpr std::size_t kInputLimit = 200;
    // What the input log holds for input typed while the terminal echoes nothing.
    static constexpr std::string_view kHiddenInput = "[hidden input]";

    ShellSessionRecord(std::string command, std::shared_ptr<ClientShellPty> client,
                       std::shared_ptr<ShellContext> context);
    ~ShellSessionRecord();

    const std::string& command() const { return command_; }
    const std::shared_ptr<ClientShellPty>& client() const { return client_; }
    const std::shared_ptr<ShellContext>& context() const { return context_; }

    // The sink to open the client with: keeps the record and feeds the viewer.
    ShellEventSink sink();
    // Makes `viewer` the one view: it gets Opened, the scrollback so far, then
    // live output, with no byte lost or sent twice. Gives the view's token.
    boost::asio::awaitable<std::uint64_t> attach(ShellEventSink viewer);
    // Drops the view only while it is still the one `token` attached.
    void detach(std::uint64_t token);
    bool is_attached() const;
    // Ends once a view is attached (at once when one is).
    boost::asio::awaitable<void> wait_attached();
    // As `wait_attached`, `wait_exit` and `wait_snapshot_past`, ending at the
    // latest at `deadline` or once a token of `stop` is cancelled; true when
    // what they wait for came.
    boost::asio::awaitable<bool> wait_attached_until(std::chrono::steady_clock::time_point deadline,
                                                     const std::vector<CancelToken>& stop);
    boost::asio::awaitable<bool> wait_exit_until(std::chrono::steady_clock::time_point deadline,
                                                 const std::vector<CancelToken>& stop);
    boost::asio::awaitable<bool> wait_snapshot_past_until(std::uint64_t count,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          const std::vector<CancelToken>& stop);

    std::string scrollback() const;
    void push_scrollback(std::string_view bytes);
    void record_input(std::uint8_t source, std::string_view text);
    std::vector<ShellInputLog> inputs_since(std::int64_t at_ms) const;
    void put_snapshot(std::string text, std::uint16_t row, std::uint16_t col, std::int64_t at_ms);
    std::optional<ShellScreenSnapshot> snapshot() const;
    std::optional<ShellExit> exit() const;
    bool is_running() const { return !exit(); }

    // Hands a snapshot request to the viewer; false without one or on failure.
    boost::asio::awaitable<bool> request_snapshot();
    // How many snapshots were stored so far.
    std::uint64_t snapshot_count() const;
    // The newest snapshot once more than `count` were stored (the caller
    // bounds the wait). Counted, not timed: a view answers within the
    // millisecond of the request.
    boost::asio::awaitable<ShellScreenSnapshot> wait_snapshot_past(std::uint64_t count);
    boost::asio::awaitable<ShellExit> wait_exit();

    // What the record does with one event of its shell.
    boost::asio::awaitable<void> on_event(RespEventShell ev);

private:
    struct State;
    std::string command_;
    std::shared_ptr<ClientShellPty> client_;
    std::shared_ptr<ShellContext> context_;
    std::unique_ptr<State> state_;
};

class ShellSessionHub : public BaseApp {
public:
    ShellSessionHub();
    ~ShellSessionHub() override;
    std::string_view name() const override { return "ShellSessionHub"; }

    std::shared_ptr<ShellSessionRecord> get(std::string_view session_id) const;
    void insert(std::string session_id, std::shared_ptr<ShellSessionRecord> record);
    void remove(std::string_view session_id);

private:
    struct Map;
    std::unique_ptr<Map> map_;
};

// One reply the terminal emulator sends by itself (reports, OSC and DCS strings).
bool is_terminal_reply(std::string_view bytes);
// Line ends typed as carriage returns: CR LF and then LF become CR.
std::string prepare_text_for_terminal(std::string_view text);
std::optional<char> ctrl_key(char c);
inline char enter_key() { return 13; }

}  // namespace velmora
