// A headless SSH shell: opened without anybody to answer a prompt, it runs
// commands on the device, each on a channel of its own, and fails an open
// with the open-failure report.
#pragma once

#include <chrono>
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

class ClientSshShell {
public:
    explicit ClientSshShell(std::shared_ptr<ClientSessionFactory> factory);
    ~ClientSshShell();

    // Throws Error whose text is the open-failure report (JSON).
    boost::asio::awaitable<void> open(std::string session_id, std::shared_ptr<SshContext> context);
    // Runs `command` until its channel closes; Error "ssh shell exec timed out after {}s"
    // when `limit` passes first.
    boost::asio::awaitable<SshExecResult> exec(std::string command, std::chrono::seconds limit);
    boost::asio::awaitable<void> close();

private:
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<SshContext> context_;
    std::optional<SshSession> session_;
    bool used_ = false;
};

}  // namespace velmora
