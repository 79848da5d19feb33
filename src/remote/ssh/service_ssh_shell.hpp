// Headless SSH command shells kept open between commands under a session id
// of the caller's choosing, each closed after an idle time of its device.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"

namespace velmora {

class DeviceService;
class ConfigSshService;
class ClientSessionFactory;

struct SshExecResult;

struct SshShellExecResult {
    std::int32_t exit_code = 0;
    std::string output;  // invalid UTF-8 replaced

    // Valid output is moved, not copied: it may be very large.
    static SshShellExecResult from(SshExecResult&& raw);
};

class SshShellService : public BaseApp {
public:
    SshShellService(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs,
                    std::shared_ptr<ClientSessionFactory> factory);
    ~SshShellService() override;
    std::string_view name() const override { return "SshShellService"; }

    // Business errors 40077, 40078, 40079 (checked first), 40068, 40081; an
    // open failure is the open-failure report. A cached id answers at once.
    boost::asio::awaitable<void> open(std::string session_id, std::string device_id);
    // 40080 without a shell; any failure of the command ends the shell.
    boost::asio::awaitable<SshShellExecResult> exec(std::string session_id, std::string command,
                                                    std::chrono::seconds timeout);
    // Never fails; a close failure is logged.
    boost::asio::awaitable<void> close(std::string session_id) { return discard(std::move(session_id)); }
    boost::asio::awaitable<void> discard(std::string session_id);

    // The idle time of a stored value: 1..1800 s as stored, else 180 s.
    static std::chrono::seconds idle_timeout(std::int64_t stored);
    std::size_t size() const;

    struct Entry;  // one cached shell

private:
    struct State;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> configs_;
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
