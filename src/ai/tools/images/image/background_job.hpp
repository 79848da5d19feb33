// The shared shape of the tools whose work goes on as a background task
// (image reading, PDF layout reading, image generation): the request raced
// against its limit and the task's token, the foreground's bounded wait
// through the coordinator, and the job's last word on its entry.
// Include only from .cpp files.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai/task/task_registry.hpp"
#include "ai/tools/support/abandonable.hpp"
#include "core/race.hpp"

namespace velmora {

class AgentService;
class AiRunContext;
class TaskCoordinator;

namespace background_job {

enum class Race : std::uint8_t { Done, TimedOut, Cancelled };

// `op` on a task of its own, raced against `secs` and the token; the loser
// is left to end alone. The value only when it came first.
template <class T>
boost::asio::awaitable<std::pair<Race, std::optional<T>>> race(boost::asio::awaitable<T> op, const CancelToken& token,
                                                              std::uint64_t secs) {
    using namespace velmora::race_ops;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(secs));
    auto timed = [&]() -> boost::asio::awaitable<void> {
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    };
    auto work = abandonable::detach(std::move(op));
    auto cancelled = token.wait();
    auto woke = co_await (std::move(work) || timed() || std::move(cancelled));
    if (token.is_cancelled() || woke.index() == 2) co_return std::make_pair(Race::Cancelled, std::optional<T>());
    if (woke.index() == 1) co_return std::make_pair(Race::TimedOut, std::optional<T>());
    co_return std::make_pair(Race::Done, std::optional<T>(std::move(std::get<0>(woke))));
}

// Waits for the entry within `wait_secs`: its result (the entry removed;
// a failed one thrown as an execution error), `detached(entry)` when it
// goes on in the background, or `cancelled_text` (the entry cancelled).
boost::asio::awaitable<std::string> join_foreground(const TaskCoordinator& coordinator, const TaskRegistry& tasks,
                                                    TaskEntryRef entry, const AiRunContext& run,
                                                    CancellationToken call_token, std::uint64_t wait_secs,
                                                    std::string cancelled_text,
                                                    std::string (*detached)(const TaskEntry&));

// Finishes the entry (cancelled when its token is, else failed with
// "{failure_head}: {error}" and the last 20 progress lines, else done) and
// delivers it to the chat.
void finish(const AgentService& agents, const AiRunContext& run, std::optional<std::string> item_id, TaskEntry& entry,
            const std::string& cancelled_text, std::string_view failure_head, const std::optional<std::string>& error,
            std::string result);

}  // namespace background_job
}  // namespace velmora
