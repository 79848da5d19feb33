// A writer that reports transfer progress without slowing the writes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/io/async_writer.hpp"
#include "core/api/sftp_records.hpp"

namespace velmora {

// Receives progress records; a thrown error is dropped.
using ProgressCallback = std::shared_ptr<const std::function<boost::asio::awaitable<void>(RespSftpTfProgress)>>;

// Wraps a writer, counts the bytes that pass and reports file, speed, bytes
// done and total once more than 256 KiB or 500 ms have passed since the last
// report. Reports are delivered by a background task; when the consumer is
// slow only the latest one waits.
class ProgressWriter final : public AsyncWriter {
public:
    // The monotonic clock (replaceable so that tests control time).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ProgressWriter(std::unique_ptr<AsyncWriter> inner, std::string file, std::optional<std::uint64_t> total,
                   std::uint64_t start, ProgressCallback callback, Clock clock = nullptr);

    boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override;
    boost::asio::awaitable<void> flush() override;
    boost::asio::awaitable<void> shutdown() override;
    boost::asio::awaitable<void> abandon() override;

    // Shared with the delivery task, which outlives the writer if it must.
    struct ProgressFlush {
        std::mutex mutex;
        std::optional<RespSftpTfProgress> pending;
        std::atomic<bool> running{false};
    };
    // The delivery task: hands pending records to the callback until none is left.
    static boost::asio::awaitable<void> kick_flush(std::shared_ptr<ProgressFlush> flush, ProgressCallback callback);

private:
    Clock clock_;
    std::unique_ptr<AsyncWriter> inner_;
    std::string file_;
    std::uint64_t total_;
    std::uint64_t written_;
    std::uint64_t reported_bytes_;
    std::chrono::steady_clock::time_point reported_at_;
    ProgressCallback callback_;
    std::shared_ptr<ProgressFlush> flush_ = std::make_shared<ProgressFlush>();
};

}  // namespace velmora
