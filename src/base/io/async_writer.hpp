// An asynchronous byte sink (file, SFTP or FTP stream). Failures throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace velmora {

class AsyncWriter {
public:
    virtual ~AsyncWriter() = default;
    // Writes a prefix of `bytes` and returns its length.
    virtual boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    virtual boost::asio::awaitable<void> flush() = 0;
    virtual boost::asio::awaitable<void> shutdown() = 0;
    // Ends a copy that is thrown away: what is not written yet need not be.
    // By default a shutdown.
    virtual boost::asio::awaitable<void> abandon() { co_await shutdown(); }
};

}  // namespace velmora
