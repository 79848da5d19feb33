#include "ai/tools/shell/local_shell_wake.hpp"
#include "core/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/error.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora::local_shell_wake {

namespace asio = boost::asio;
using namespace velmora::race_ops;

std::optional<std::string> match_added(const ShellProcessEntry& entry, const std::vector<std::string>& wake,
                                       std::uint64_t from) {
    std::string added;
    {
        std::lock_guard lock(entry.output_buf->mu);
        if (entry.output_buf->end() <= from) return std::nullopt;
        std::string_view text = entry.output_buf->since(from);
        while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
        added = utf8_util::to_lower(text);
    }
    for (const auto& w : wake) {
        if (added.find(utf8_util::to_lower(w)) != std::string::npos) return w;
    }
    return std::nullopt;
}

namespace {

asio::awaitable<void> stamped_chunk(SharedOutput output, std::shared_ptr<LastOutputTime> last,
                                    std::shared_ptr<const ChunkCallback> inner, std::string chunk) {
    std::uint64_t before = 0;
    {
        std::lock_guard lock(output->mu);
        before = output->end();
    }
    co_await (*inner)(std::move(chunk));
    bool grew = false;
    {
        std::lock_guard lock(output->mu);
        grew = output->end() != before;
    }
    if (grew) last->set(time_util::now_millis());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

ChunkCallback wrap_chunk_callback(SharedOutput output, std::shared_ptr<LastOutputTime> last, ChunkCallback inner) {
    // The inner callback shared, not copied with each chunk.
    auto shared = std::make_shared<const ChunkCallback>(std::move(inner));
    return [output, last, shared](std::string chunk) { return stamped_chunk(output, last, shared, std::move(chunk)); };
}

asio::awaitable<RaceEnd> race(const CancelToken& call, const CancelToken& run, const ShellProcess& process,
                              asio::awaitable<void> work) {
    std::optional<std::string> lost;
    try {
        co_await (call.wait() || run.wait() || process.wait_exit() || std::move(work));
    } catch (const std::exception& e) {
        lost = e.what();
    }
    // Whatever finished first, the branches are examined in their fixed order.
    if (call.is_cancelled()) co_return RaceEnd{RaceWinner::CallCancelled, {}};
    if (run.is_cancelled()) co_return RaceEnd{RaceWinner::RunCancelled, {}};
    if (auto status = process.exit_status()) co_return RaceEnd{RaceWinner::Exited, *status};
    if (lost) throw Error(*lost);
    co_return RaceEnd{RaceWinner::Work, {}};
}

asio::awaitable<ForegroundOutcome> foreground_wait(const CancelToken& call, const CancelToken& run,
                                                   const ShellProcessEntry& entry, std::chrono::milliseconds duration,
                                                   std::vector<std::string> wake, std::uint64_t from) {
    std::optional<std::string> hit;
    auto timer = [&]() -> asio::awaitable<void> {
        if (wake.empty()) {
            co_await sleep_for(duration);
            co_return;
        }
        const auto deadline = std::chrono::steady_clock::now() + duration;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) co_return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            co_await sleep_for(std::min(left, std::chrono::milliseconds(500)));
            if ((hit = match_added(entry, wake, from))) co_return;
        }
    };
    ForegroundOutcome out;
    auto work = timer();
    out.end = co_await race(call, run, entry.process, std::move(work));
    if (out.end.winner == RaceWinner::Work) out.wake_hit = std::move(hit);
    co_return out;
}

std::optional<std::string> match_regex_text(const WakeRegex& pattern, std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    while (!text.empty() && kept < kMaxLines) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (pattern.search(line)) {
            if (kept++ > 0) out += '\n';
            out += line;
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (kept == 0) return std::nullopt;
    return out;
}

LinesMatch match_regex_lines(const ShellProcessEntry& entry, const WakeRegex& pattern, std::uint64_t cursor) {
    std::string complete;
    std::uint64_t next = cursor;
    {
        std::lock_guard lock(entry.output_buf->mu);
        const auto& buf = *entry.output_buf;
        if (buf.end() <= cursor) return {cursor, std::nullopt};
        std::uint64_t start = std::max(cursor, buf.kept_start());
        std::string_view text = buf.since(start);
        while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) {
            text.remove_prefix(1);
            ++start;
        }
        const auto last = text.rfind('\n');
        if (last == std::string_view::npos) return {cursor, std::nullopt};
        complete.assign(text.substr(0, last + 1));
        next = start + last + 1;
    }
    return {next, match_regex_text(pattern, complete)};
}

asio::awaitable<WatchOutcome> background_watch(const ShellProcessEntry& entry, const CancelToken& source,
                                               const std::optional<WakeRegex>& pattern, std::uint64_t& cursor,
                                               std::chrono::milliseconds poll) {
    std::optional<std::string> found;
    auto lines = [&]() -> asio::awaitable<void> {
        if (!pattern) {
            // Without a pattern only the end or a stop ends the watch.
            CancelToken never;
            co_await never.wait();
        }
        for (;;) {
            co_await sleep_for(poll);
            auto m = match_regex_lines(entry, *pattern, cursor);
            cursor = m.cursor;
            if (m.lines) {
                found = std::move(m.lines);
                co_return;
            }
        }
    };
    try {
        co_await (entry.process.wait_exit() || source.wait() || lines());
    } catch (const std::exception&) {
        // An exit notification that can never come ends the watch as an exit.
        co_return WatchOutcome{WatchEnd::Exited, {}};
    }
    // A stop wins over an exit of the same moment: a stopped source never wakes the chat again.
    if (source.is_cancelled()) co_return WatchOutcome{WatchEnd::Stopped, {}};
    if (entry.process.exit_status()) co_return WatchOutcome{WatchEnd::Exited, {}};
    if (found) co_return WatchOutcome{WatchEnd::Matched, std::move(*found)};
    co_return WatchOutcome{WatchEnd::Exited, {}};
}

}  // namespace velmora::local_shell_wake
