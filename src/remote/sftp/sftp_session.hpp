// SFTP version 3 spoken over one SSH session channel. Requests of any number
// of tasks are in flight together: each carries its id, a reader task hands
// every reply to the request that waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class SshChannel;

namespace sftp {

inline constexpr std::uint32_t kReadFlag = 0x01;
inline constexpr std::uint32_t kWriteFlag = 0x02;
inline constexpr std::uint32_t kCreatFlag = 0x08;
inline constexpr std::uint32_t kTruncFlag = 0x10;
inline constexpr std::uint32_t kExclFlag = 0x20;

inline constexpr std::uint32_t kStatusEof = 1;
inline constexpr std::uint32_t kStatusNoSuchFile = 2;
inline constexpr std::uint32_t kStatusPermissionDenied = 3;

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;
};

struct Name {
    std::string filename;
    std::string longname;
    Attrs attrs;
};

// A failed request: the server's status code and its message.
struct StatusError {
    std::uint32_t code = 0;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Core;
    // Exchanges INIT and VERSION on the channel (the subsystem is up).
    static boost::asio::awaitable<std::shared_ptr<Session>> start(std::shared_ptr<SshChannel> channel);
    ~Session();

    boost::asio::awaitable<std::string> open(std::string path, std::uint32_t flags);
    boost::asio::awaitable<void> close_handle(std::string handle);
    // Up to `length` bytes at `offset`; empty at the end of the file.
    boost::asio::awaitable<std::string> read(std::string handle, std::uint64_t offset, std::uint32_t length);
    boost::asio::awaitable<void> write(std::string handle, std::uint64_t offset, std::string data);
    boost::asio::awaitable<Attrs> stat(std::string path);
    boost::asio::awaitable<Attrs> lstat(std::string path);
    boost::asio::awaitable<void> setstat(std::string path, Attrs attrs);
    // Every entry but "." and "..", in the server's order.
    boost::asio::awaitable<std::vector<Name>> read_dir(std::string path);
    boost::asio::awaitable<void> remove(std::string path);
    boost::asio::awaitable<void> mkdir(std::string path);
    boost::asio::awaitable<void> rmdir(std::string path);
    boost::asio::awaitable<std::string> realpath(std::string path);
    // The plain rename: whether an existing target is replaced is the server's.
    boost::asio::awaitable<void> rename(std::string from, std::string to);
    // rename(2) on the server, replacing the target; only where announced.
    bool has_posix_rename() const;
    boost::asio::awaitable<void> posix_rename(std::string from, std::string to);
    boost::asio::awaitable<std::string> readlink(std::string path);
    boost::asio::awaitable<void> symlink(std::string link_path, std::string target);
    // STAT where "no such file" is false.
    boost::asio::awaitable<bool> exists(std::string path);

    // Pipelined file I/O: `send_*` puts the request on the wire and gives a
    // ticket; `finish_*` waits for that request's reply.
    struct Ticket {
        std::shared_ptr<void> slot;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };
    boost::asio::awaitable<Ticket> send_read(const std::string& handle, std::uint64_t offset, std::uint32_t length);
    boost::asio::awaitable<std::string> finish_read(Ticket ticket);
    boost::asio::awaitable<Ticket> send_write(const std::string& handle, std::uint64_t offset, std::string_view data);
    boost::asio::awaitable<void> finish_write(Ticket ticket);

    // Ends the session: pending and later requests fail.
    boost::asio::awaitable<void> close();
    bool is_closed() const;

    // Largest payload of one READ or WRITE this client sends.
    static constexpr std::uint32_t kBlock = 64 * 1024;

private:
    explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace sftp
}  // namespace velmora
