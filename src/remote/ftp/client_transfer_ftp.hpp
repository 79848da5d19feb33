// The file-transfer contract over FTP and FTPS: one control connection per
// client, every server exchange serialised on one asynchronous mutex, which
// an open download or upload holds until it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/sync.hpp"
#include "core/entity/config_ftp.hpp"
#include "core/entity/device.hpp"
#include "core/model/shell/context_shell.hpp"
#include "remote/sftp/client_transfer.hpp"

namespace velmora {

namespace ftp {
class FtpClient;
}

using FtpContext = ContextBase<entity::config_ftp::Model, Shared<entity::device::Model>>;

class ClientTransferFtp final : public ClientTransfer {
public:
    ClientTransferFtp();

    std::string get_id() const override { return id_; }
    boost::asio::awaitable<void> close() const override;
    boost::asio::awaitable<std::string> home_dir() const override;
    boost::asio::awaitable<bool> exists(std::string path) const override;
    std::optional<std::string> parent_path(std::string_view path) const override;
    boost::asio::awaitable<std::string> realpath(std::string path) const override;
    boost::asio::awaitable<std::string> read_link(std::string path) const override;
    boost::asio::awaitable<void> rename(std::string from, std::string to) const override;
    boost::asio::awaitable<void> replace(std::string from, std::string to) const override;
    boost::asio::awaitable<void> chmod(std::vector<std::string> paths, std::uint32_t mode) const override;
    boost::asio::awaitable<std::vector<FileEntry>> list_dir(std::string path) const override;
    boost::asio::awaitable<FileEntry> stat(std::string path, FileKind kind) const override;
    boost::asio::awaitable<std::unique_ptr<AsyncReader>> open_read(std::string path,
                                                                   std::uint64_t offset = 0) const override;
    boost::asio::awaitable<void> create(std::string path, FileKind kind,
                                        std::optional<std::string> link_target) const override;
    boost::asio::awaitable<FileStatProperties> stat_properties(std::string path, FileKind kind) const override;
    // An FTP client opens with its own configuration (open_ftp); this form is refused.
    boost::asio::awaitable<void> open(std::shared_ptr<SshContext> context, SftpEventCallback events) const override;
    boost::asio::awaitable<std::vector<FileEntry>> list_dir_for_transfer_plan(
        std::string path, std::optional<CancelNotify> cancel) const override;
    boost::asio::awaitable<void> remove(std::vector<PlannedDelete> entries, std::optional<CancelNotify> cancel,
                                        DeleteProgressCallback progress) const override;
    boost::asio::awaitable<std::unique_ptr<AsyncWriter>> open_write(std::string path,
                                                                    std::optional<std::uint64_t> resume,
                                                                    bool overwrite,
                                                                    std::optional<std::uint64_t> total,
                                                                    ProgressCallback progress) const override;
    boost::asio::awaitable<void> remove_anew(std::string path) const override;

    // Checks the settings, connects, logs in and reports step 300. `cancel`
    // (a close of the session) ends a connect in progress at once.
    boost::asio::awaitable<void> open_ftp(std::shared_ptr<FtpContext> context, SftpEventCallback events,
                                          std::optional<CancelToken> cancel = std::nullopt) const;

    // Listing and path routines on a connection the caller holds.
    static boost::asio::awaitable<std::vector<FileEntry>> list_entries(ftp::FtpClient& client, std::string path);
    static boost::asio::awaitable<bool> entry_exists(ftp::FtpClient& client, std::string path);
    static boost::asio::awaitable<void> create_dir_all(ftp::FtpClient& client, std::string path);

    struct Slot;

private:
    std::string id_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace velmora
