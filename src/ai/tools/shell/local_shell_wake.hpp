// What a supervised command waits for between rounds: the foreground wait
// (cancellation, exit, time, or a wake string in the new output), the race
// every wait and round runs under, and the stamp of output activity; and what
// a background process is watched for: complete new lines matching its wake
// pattern.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/wake_regex.hpp"
#include "base/sync.hpp"

namespace velmora::local_shell_wake {

// The first wake string, in list order, in the output added since absolute
// offset `from` (both sides lowercased); none when nothing was added.
std::optional<std::string> match_added(const ShellProcessEntry& entry, const std::vector<std::string>& wake,
                                       std::uint64_t from);

// A chunk callback that stamps `last` whenever the chunk grew the output.
ChunkCallback wrap_chunk_callback(SharedOutput output, std::shared_ptr<LastOutputTime> last, ChunkCallback inner);

// Who won a race; `exit` is set when the process ended first.
enum class RaceWinner { CallCancelled, RunCancelled, Exited, Work };
struct RaceEnd {
    RaceWinner winner = RaceWinner::Work;
    ShellExit exit;
};

// Races `work` against the call token, the run token and the process's end;
// when several are ready they win in that order, and a losing `work` is
// abandoned. Throws Error when the process's end state cannot be read.
boost::asio::awaitable<RaceEnd> race(const CancelToken& call, const CancelToken& run, const ShellProcess& process,
                                     boost::asio::awaitable<void> work);

struct ForegroundOutcome {
    RaceEnd end;
    std::optional<std::string> wake_hit;  // with a Work winner: the string found, none when the time ran out
};

// Waits `duration` (checking the wake strings every 500 ms when there are
// any) for output added after `from`.
boost::asio::awaitable<ForegroundOutcome> foreground_wait(const CancelToken& call, const CancelToken& run,
                                                          const ShellProcessEntry& entry,
                                                          std::chrono::milliseconds duration,
                                                          std::vector<std::string> wake, std::uint64_t from);

// The lines of `text` the pattern matches (line ends removed), at most
// `kMaxLines`, joined by "\n"; none when no line matches.
inline constexpr std::size_t kMaxLines = 20;
std::optional<std::string> match_regex_text(const WakeRegex& pattern, std::string_view text);

struct LinesMatch {
    std::uint64_t cursor = 0;
    std::optional<std::string> lines;
};
// The complete lines after absolute offset `cursor` tested once each; the
// cursor moves past them, a partial last line waits for its line feed.
LinesMatch match_regex_lines(const ShellProcessEntry& entry, const WakeRegex& pattern, std::uint64_t cursor);

enum class WatchEnd { Exited, Stopped, Matched };
struct WatchOutcome {
    WatchEnd end = WatchEnd::Exited;
    std::string lines;  // Matched
};
// Waits for the source's stop, the process's end, or (every `poll`, with a
// pattern) matching new lines from `cursor`, which it advances. When several
// are ready they win in that order.
boost::asio::awaitable<WatchOutcome> background_watch(const ShellProcessEntry& entry, const CancelToken& source,
                                                      const std::optional<WakeRegex>& pattern, std::uint64_t& cursor,
                                                      std::chrono::milliseconds poll = std::chrono::milliseconds(500));

}  // namespace velmora::local_shell_wake
