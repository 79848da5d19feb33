// IAC NOP at the configured interval, so idle sessions are not dropped by
// the device or equipment in between. Started once the peer enables SGA.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.hpp"
#include "remote/telnet/telnet_stream.hpp"

namespace velmora::telnet {

class KeepaliveNop {
public:
    KeepaliveNop(std::shared_ptr<TelnetWriter> writer, std::uint64_t interval_secs)
        : writer_(std::move(writer)), interval_secs_(interval_secs) {}

    // Starts the job unless one was ever started on this keepalive.
    void start_job();
    // Stops the job and waits until it has ended.
    boost::asio::awaitable<void> stop();
    bool started() const;

private:
    std::shared_ptr<TelnetWriter> writer_;
    std::uint64_t interval_secs_;
    mutable std::mutex mutex_;
    std::optional<CancelToken> stop_;
    std::optional<CancelToken> done_;
};

}  // namespace velmora::telnet
