// The diagnostics archive the user can hand to support: a ZIP of the
// program's manifest, the machine's summary, the settings row with its secrets
// masked and the logs of the last three days with every secret the process
// holds blotted out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "core/api/file_records.hpp"

namespace velmora {

class AccountTokenService;
class AppConfig;
class ConfigService;
class DesktopShell;
class SystemInfoService;

class DiagnosticsService : public BaseApp {
public:
    DiagnosticsService(std::shared_ptr<DesktopShell> shell, std::shared_ptr<AppConfig> app,
                       std::shared_ptr<ConfigService> config, std::shared_ptr<SystemInfoService> system,
                       std::shared_ptr<AccountTokenService> token);
    std::string_view name() const override { return "DiagnosticsService"; }

    // Written beside `path` under a temporary name and renamed over it when
    // whole, so a failed export leaves no partial archive.
    boost::asio::awaitable<RespDiagnosticsExport> export_archive(std::string path) const;
    // Regular files directly in `folder` (never a link) modified in the last
    // three days, sorted; none when the folder cannot be listed.
    static std::vector<std::filesystem::path> recent_logs(const std::filesystem::path& folder);

private:
    std::shared_ptr<DesktopShell> shell_;
    std::shared_ptr<AppConfig> app_;
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<SystemInfoService> system_;
    std::shared_ptr<AccountTokenService> token_;
};

}  // namespace velmora
