// The recent shell command history of a device, read once through a headless
// SSH shell for the terminal's command suggestions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class ClientSessionFactory;
class DeviceService;
class ConfigSshService;

class SshHistoryService {
public:
    static const std::string kHistoryCommand;

    SshHistoryService(std::shared_ptr<ClientSessionFactory> factory, std::shared_ptr<DeviceService> devices,
                      std::shared_ptr<ConfigSshService> configs);

    // Never fails: a failed open or command gives an empty list (logged).
    boost::asio::awaitable<std::vector<std::string>> get_cmd_history(std::string device_id);
    static std::vector<std::string> parse_history_output(std::string_view text);

private:
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> configs_;
};

}  // namespace velmora
