// An FTP control connection in one of three security modes (plain, explicit
// FTPS with AUTH TLS, implicit FTPS), passive data connections only. It serves
// one exchange at a time; its owner serialises the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"
#include "core/error.hpp"

namespace velmora::ftp {

struct Reply {
    int code = 0;
    std::string text;
};

// What `open` connects with.
struct OpenSettings {
    std::optional<std::chrono::seconds> timeout;
    std::string host;
    std::uint16_t port = 21;
    std::int16_t security = 0;
    bool ignore_cert = false;
    std::string username;
    std::string password;
};

struct ConnectWatch;

// A refused REST before a transfer; its text is the reason.
class RestRefused : public Error {
public:
    using Error::Error;
};

class FtpClient {
public:
    struct Impl;
    explicit FtpClient(std::shared_ptr<Impl> impl);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Connects and reads the greeting, securing the connection for modes 1
    // and 2; does not log in.
    static boost::asio::awaitable<std::unique_ptr<FtpClient>> connect_client(
        std::optional<std::chrono::seconds> timeout, std::string host, std::uint16_t port, std::int16_t security,
        bool ignore_cert);
    // connect_client, login and binary type. The time-out bounds all of it;
    // `cancel` ends it early ("cancelled"), shutting the sockets at once.
    static boost::asio::awaitable<std::unique_ptr<FtpClient>> open(OpenSettings settings,
                                                                   std::optional<CancelToken> cancel);

    boost::asio::awaitable<void> login(std::string user, std::string password);
    boost::asio::awaitable<void> set_binary();
    boost::asio::awaitable<void> cwd(std::string path);
    boost::asio::awaitable<std::string> pwd();
    // The listing's raw bytes.
    boost::asio::awaitable<std::string> list(std::string path);
    // The listing's bytes handed to `take` piece by piece as they arrive;
    // `take` must not throw.
    boost::asio::awaitable<void> list(std::string path, std::function<void(std::string_view)> take);
    boost::asio::awaitable<void> mkdir(std::string path);
    boost::asio::awaitable<void> rm(std::string path);
    boost::asio::awaitable<void> rmdir(std::string path);
    boost::asio::awaitable<void> rename(std::string from, std::string to);
    // SIZE: succeeds when the path names a file, listed or not.
    boost::asio::awaitable<void> probe_file(std::string path);
    boost::asio::awaitable<void> resume(std::uint64_t offset);
    boost::asio::awaitable<void> quit();

    // One data transfer at a time. `retr`/`stor` open it (the reason of a
    // failure is prefixed by the caller); `finish_data` closes it and
    // checks the final reply (226 or 250); `drop_data` closes it unread (a plain one reset, unsent).
    // `rest` sends REST before the transfer command; its refusal is RestRefused.
    boost::asio::awaitable<void> retr(std::string path, std::optional<std::uint64_t> rest = std::nullopt);
    boost::asio::awaitable<void> stor(std::string path, std::optional<std::uint64_t> rest = std::nullopt);
    // 0 at the end of the data.
    boost::asio::awaitable<std::size_t> data_read(std::span<std::uint8_t> into);
    boost::asio::awaitable<void> data_write(std::span<const std::uint8_t> bytes);
    boost::asio::awaitable<void> finish_data();
    void drop_data();
    // Whether the open data connection runs TLS.
    bool data_secured() const;

private:
    static boost::asio::awaitable<std::unique_ptr<FtpClient>> connect_steps(
        std::shared_ptr<ConnectWatch> watch, std::optional<std::chrono::seconds> timeout, std::string host,
        std::uint16_t port, std::int16_t security, bool ignore_cert);
    static boost::asio::awaitable<std::unique_ptr<FtpClient>> open_steps(std::shared_ptr<ConnectWatch> watch,
                                                                         OpenSettings settings);

    std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::ftp
