// A headless SSH shell: opened without anybody to answer a prompt, it runs
// commands on the device, each on a channel of its own, and fails an open
// with the open-failure report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

struct SshExecResult {
    std::string output;  // standard output and error, as they came
    std::optional<int> exit_code;
};

// Gets each piece of output as it arrives; the reader waits for it.
using SshChunkCallback = std::shared_ptr<std::function<boost::asio::awaitable<void>(std::string)>>;

class ClientSshShell {
public:
    // With a chunk callback the result keeps only the newest output, this much.
    static constexpr std::size_t kStreamedOutputKept = 8u << 20;

    explicit ClientSshShell(std::shared_ptr<ClientSessionFactory> factory);
    ~ClientSshShell();

    // Throws Error whose text is the open-failure report (JSON). Reuse mode as
    // the session factory's `connect` takes it.
    boost::asio::awaitable<void> open(std::string session_id, std::shared_ptr<SshContext> context,
                                      std::uint8_t reuse_mode = 2);
    // Runs `command` until its channel closes; Error "ssh shell exec timed out
    // after {}s" when `limit` passes first, which also closes the shell.
    boost::asio::awaitable<SshExecResult> exec(std::string command, std::chrono::seconds limit,
                                               SshChunkCallback on_chunk = nullptr);
    boost::asio::awaitable<void> close();

private:
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<SshContext> context_;
    std::optional<SshSession> session_;
    bool used_ = false;
};

}  // namespace velmora
