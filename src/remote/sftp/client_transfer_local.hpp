// The file-transfer contract over the local disk. Blocking calls run on the
// runtime's blocking pool; "/Volumes" is the pseudo-root above "/" that lists
// the mounted disks.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>

#include "remote/sftp/client_transfer.hpp"

namespace velmora {

// Checks that a client made for someone else's choice of paths applies; a
// throw refuses the operation before it reads or changes anything.
struct LocalTransferGuards {
    // A file about to be read, as the descriptor opened for it shows it.
    std::function<void(const struct stat& st, const std::string& path)> read;
    // A path about to be created, written, renamed, changed or removed.
    std::function<void(const std::string& path)> write;
    // The entry `name` of the folder `dir` (a descriptor) about to be made or
    // replaced, `path` named in the refusal: what is judged after the name.
    std::function<void(int dir, const std::string& name, const std::string& path)> write_in;
    // The file or folder `fd` (opened, links followed) about to be changed.
    std::function<void(int fd, const std::string& path)> write_fd;
};

class ClientTransferLocal final : public ClientTransfer {
public:
    ClientTransferLocal();
    explicit ClientTransferLocal(LocalTransferGuards guards);

    std::string get_id() const override;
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
    // In the target's folder opened once (its missing folders made) and
    // judged by its descriptor: the temporary file is made, given its mode,
    // moved and removed there, whatever the folder's name points at by then.
    boost::asio::awaitable<std::unique_ptr<StagedFile>> open_staged(std::string target,
                                                                    std::optional<std::uint64_t> size) const override;

    // The mounted disks as "/Volumes" lists them: "/" first, then every mount
    // point of `mountinfo` (its text) whose source is a block device.
    static std::vector<FileEntry> list_local_drives(const std::string& mountinfo);

private:
    void check_write(const std::string& path) const {
        if (guards_.write) guards_.write(path);
    }
    // The folder `path` opened (with `make` its missing folders made, each
    // judged in the folder above); throws Error, or the guard's refusal.
    int open_folder(const std::string& path, bool make, const std::string& shown) const;

    LocalTransferGuards guards_;
    mutable std::once_flag id_once_;
    mutable std::string id_;
};

}  // namespace velmora
