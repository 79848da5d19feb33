#include "base/io/progress_writer.hpp"

#include "base/task_hub.hpp"

namespace velmora {
namespace {

constexpr std::uint64_t kReportBytes = 262143;  // report after more than this (256 KiB - 1)
constexpr std::int64_t kReportMillis = 499;     // or after more than this

}  // namespace

ProgressWriter::ProgressWriter(std::unique_ptr<AsyncWriter> inner, std::string file,
                               std::optional<std::uint64_t> total, std::uint64_t start, ProgressCallback callback,
                               Clock clock)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      inner_(std::move(inner)),
      file_(std::move(file)),
      total_(total.value_or(0)),
      written_(start),
      reported_bytes_(start),
      reported_at_(clock_()),
      callback_(std::move(callback)) {}

boost::asio::awaitable<std::size_t> ProgressWriter::write(std::span<const std::uint8_t> bytes) {
    const std::size_t n = co_await inner_->write(bytes);
    written_ += n;

    const auto now = clock_();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - reported_at_).count();
    const std::uint64_t delta = written_ - reported_bytes_;
    if (delta <= kReportBytes && elapsed <= kReportMillis) co_return n;

    RespSftpTfProgress record;
    record.file = file_;
    record.speed = elapsed > 0 ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(delta) * 1000 /
                                                            static_cast<std::uint64_t>(elapsed))
                               : 0;
    record.transfer_done = written_;
    record.transfer_total = total_;
    {
        std::lock_guard lock(flush_->mutex);
        flush_->pending = std::move(record);
    }
    reported_at_ = now;
    reported_bytes_ = written_;
    if (!flush_->running.exchange(true)) TaskGroup::global().spawn(kick_flush(flush_, callback_));
    co_return n;
}

boost::asio::awaitable<void> ProgressWriter::flush() { return inner_->flush(); }

boost::asio::awaitable<void> ProgressWriter::shutdown() { return inner_->shutdown(); }

boost::asio::awaitable<void> ProgressWriter::abandon() { return inner_->abandon(); }

boost::asio::awaitable<void> ProgressWriter::kick_flush(std::shared_ptr<ProgressFlush> flush,
                                                        ProgressCallback callback) {
    for (;;) {
        std::optional<RespSftpTfProgress> next;
        {
            std::lock_guard lock(flush->mutex);
            next.swap(flush->pending);
        }
        if (next) {
            try {
                co_await (*callback)(std::move(*next));
            } catch (const std::exception&) {
                // A failed delivery does not stop the next one.
            }
            continue;
        }
        flush->running.store(false);
        {
            std::lock_guard lock(flush->mutex);
            if (!flush->pending) co_return;
        }
        // A record arrived after the slot was found empty: deliver it here
        // unless a new task has taken over meanwhile.
        if (flush->running.exchange(true)) co_return;
    }
}

}  // namespace velmora
