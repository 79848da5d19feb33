// The user and group names of a device, read once over a headless SSH
// command shell: a fixed command prints "id:name" lines of the user database,
// a "---" line, then the group database. Loading never fails: anything that
// goes wrong gives empty maps and a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "core/system_info.hpp"

namespace velmora {

class DeviceService;
class SshShellService;

class SftpIdentityService : public BaseApp {
public:
    // The command, byte for byte (269 bytes, no final line feed).
    static const std::string_view kIdentityCommand;

    SftpIdentityService(std::shared_ptr<DeviceService> devices, std::shared_ptr<SshShellService> shells);
    std::string_view name() const override { return "SftpIdentityService"; }

    boost::asio::awaitable<SshIdentityMaps> load_identity_maps(std::string device_id) const;

    static SshIdentityMaps parse_identity_output(std::string_view output);
    // "id:name" with a 32-bit unsigned decimal id (one leading "+" allowed) and
    // a non-empty name; white space around the line is dropped.
    static std::optional<std::pair<std::uint32_t, std::string>> parse_id_name_line(std::string_view line);

private:
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<SshShellService> shells_;
};

}  // namespace velmora
