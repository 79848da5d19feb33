// The file-transfer contract over SFTP, on one session channel of a
// (possibly shared) SSH connection owned by the session factory.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "remote/sftp/client_transfer.hpp"

namespace velmora {

namespace sftp {
class Session;
struct Attrs;
}  // namespace sftp

class ClientTransferSftp final : public ClientTransfer {
public:
    // Several reads (up to this many, once a file proves large) and several
    // writes of one file are in flight at once.
    static constexpr std::size_t kReadsInFlight = 16;
    static constexpr std::size_t kWritesInFlight = 32;

    // Prompt mode as the open callback takes it: 2 asks the user (the file
    // manager), 1 fails at the first prompt (headless users).
    ClientTransferSftp(std::string open_id, std::shared_ptr<ClientSessionFactory> factory,
                       std::uint8_t prompt_mode = 2);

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

    // base without trailing "/", then "/", then the name ("/name" under the root).
    static std::string posix_join(std::string_view base, std::string_view name);
    static FileEntry build_entry(std::string name, std::string path, const sftp::Attrs& attrs);

private:
    struct SftpState {
        std::string channel_id;
        std::shared_ptr<sftp::Session> sftp;
    };
    std::shared_ptr<sftp::Session> session() const;
    boost::asio::awaitable<void> create_dir_all(std::shared_ptr<sftp::Session> s, std::string path) const;
    static boost::asio::awaitable<std::vector<FileEntry>> read_entries(std::shared_ptr<sftp::Session> s,
                                                                       std::string path, bool light,
                                                                       const char* context);

    std::string open_id_;  // the open in the session factory (its cancel)
    std::string id_;
    std::shared_ptr<ClientSessionFactory> factory_;
    std::uint8_t prompt_mode_;
    // Taken only to copy or swap the state, never across a wait.
    struct Slot {
        std::mutex mutex;
        std::optional<SftpState> state;
        std::shared_ptr<SshContext> context;  // of the last open
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace velmora
