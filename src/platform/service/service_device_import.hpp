// Import of devices from other SSH tools' host lists: OpenSSH client
// configurations and Termius CSV exports. A preview marks the endpoints the
// inventory already has; apply stores the rest with an SSH profile each and
// links the jump hosts they name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base_app.hpp"
#include "core/api/device_records.hpp"

namespace velmora {

class DeviceService;
class ConfigSshService;

class DeviceImportService : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    DeviceImportService(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> ssh)
        : devices_(std::move(devices)), ssh_(std::move(ssh)) {}
    std::string_view name() const override { return "DeviceImportService"; }

    // The user's ~/.ssh/config ("USERPROFILE", else "HOME"); throws Error.
    static std::string read_local_ssh_config();
    // Host blocks of an OpenSSH client configuration; never fails.
    static std::vector<DeviceImportItem> parse_ssh_config(std::string_view text);
    // The cells of one CSV line; quotes may open mid-cell, cells are not trimmed.
    static std::vector<std::string> split_csv_row(std::string_view line);
    // The SSH rows of a Termius CSV export; never fails.
    static std::vector<DeviceImportItem> parse_termius_csv(std::string_view text);
    static std::vector<DeviceImportItem> read_putty_sessions();
    static std::vector<DeviceImportItem> read_xshell_sessions();
    // "host:port", the host trimmed and lower-cased.
    static std::string endpoint_key(std::string_view host, std::uint16_t port);
    static ReqDevice build_req_device(const DeviceImportItem& item);

    // Endpoint keys of every stored device (the SSH port, else 22).
    Task<std::unordered_set<std::string>> existing_endpoints() const;
    Task<std::vector<DeviceImportItem>> preview(ReqDeviceImportPreview req) const;
    Task<RespDeviceImportApply> apply(ReqDeviceImportApply req) const;
    // Sets the jump host of each new device whose item names one; the count.
    Task<std::int32_t> link_jumps(std::vector<std::pair<DeviceImportItem, std::string>> imported) const;

private:
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> ssh_;
};

}  // namespace velmora
