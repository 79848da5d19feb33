// The agent run driver's own cost, each figure beside its anchor measured in
// the same run: turns per second with an instant in-process model beside
// calling that model directly; 100 tool calls at concurrency 4 through the
// runner beside awaiting the same tool coroutines directly; text deltas of a
// streamed turn with hooks that observe nothing beside no hooks at all.
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "kiln/agent/drive.hpp"
#include "kiln_bench.hpp"

namespace {

using namespace velmora;
using namespace velmora::kiln_agent;
namespace asio = boost::asio;
using bench::run;
using bench::seconds_since;

// Answers at once: a whole text answer, or a stream of `deltas` text pieces.
class InstantModel final : public kiln_core::CompletionModel {
public:
    // The count is used by stream() alone; completion() gives the same single text whatever its
    // value.
    explicit InstantModel(int deltas = 1) : deltas_(deltas) {}
    // Holds a short text, a Stop reason and no tool call, so the driver has no tools to run and
    // one answer ends the run.
    asio::awaitable<kiln_core::CompletionResponse> completion(kiln_core::CompletionRequest) override {
        kiln_core::CompletionResponse r;
        r.choice.push_back(kiln_core::AssistantContent::text("ok"));
        r.finish_reason = kiln_core::FinishReason::of(kiln_core::FinishReason::Kind::Stop);
        r.usage.input_tokens = 1;
        co_return r;
    }
    asio::awaitable<std::unique_ptr<kiln_core::StreamingCompletionResponse>> stream(kiln_core::CompletionRequest) override {
        struct Raw final : kiln_core::RawStream {
            // Doubles as the state of the stream: above zero it is the number of deltas still to
            // send, zero means the final item is due, and -1 means the end. With n = 2, next()
            // gives "x", "x", the final item and then nullopt.
            int left;
            explicit Raw(int n) : left(n) {}
            asio::awaitable<std::optional<Result>> next() override {
                if (left > 0) {
                    --left;
                    co_return Result(kiln_core::RawStreamingChoice(kiln_core::raw::TextDelta{"x"}));
                }
                if (left == 0) {
                    // Moves the count to -1, so the final item is sent once and later calls fall
                    // through to the end.
                    --left;
                    co_return Result(kiln_core::RawStreamingChoice(kiln_core::StreamFinal::make("bench", {})));
                }
                co_return std::nullopt;
            }
        };
        co_return kiln_core::StreamingCompletionResponse::stream(co_await asio::this_coro::executor, "bench",
                                                                 std::make_unique<Raw>(deltas_));
    }

private:
    int deltas_;
};

// Overrides nothing, so the hooked runs in deltas() pay for having hooks attached and not for any
// work done in them.
class Silent final : public AgentHook {};  // observes nothing

// Times the same number of turns twice, first by awaiting the model itself and then through a
// whole agent run, and takes the difference as the driver's cost. Both loops run inside one
// coroutine each, so starting the io_context is spread over all 20,000 turns.
void turns(asio::io_context& io) {
    constexpr int kRuns = 20000;
    auto model = std::make_shared<InstantModel>();
    auto agent = AgentBuilder::for_model(model, "m").build();
    auto t0 = std::chrono::steady_clock::now();
    run(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRuns; ++i) {
            // The request is built inside the timed loop because the driven side also has to make
            // its message anew for each turn.
            kiln_core::CompletionRequest r;
            r.chat_history.push_back(Message::user("hi"));
            co_await model->completion(std::move(r));
        }
    }());
    // Seconds for the batch become microseconds a turn: 0.04 s over 20,000 runs is 2 us, printed
    // as 500,000 turns/s.
    const double direct = seconds_since(t0) / kRuns * 1e6;
    t0 = std::chrono::steady_clock::now();
    run(io, [&]() -> asio::awaitable<void> {
        // The temporary request lives until the co_await is complete, so send() can use it for the
        // whole run.
        for (int i = 0; i < kRuns; ++i) co_await PromptRequest(AgentRunner::from_agent(agent, Message::user("hi"))).send();
    }());
    const double driven = seconds_since(t0) / kRuns * 1e6;
    std::printf("one-turn runs with an instant model (%d runs):\n", kRuns);
    std::printf("  model called directly: %8.2f us a turn (anchor, %.0f turns/s)\n", direct, 1e6 / direct);
    std::printf("  through the driver:    %8.2f us a turn (%.0f turns/s)\n", driven, 1e6 / driven);
    std::printf("  added by the driver:   %8.2f us a turn (aim < 50)\n", driven - direct);
}

// Runs batches of 100 calls to a tool that waits 1 ms, four at a time. That makes 25 waits one
// after another, so neither side can finish a batch in much under 25 ms; what exceeds this is
// timer lateness and overhead.
void tool_calls(asio::io_context& io) {
    constexpr int kCalls = 100, kRounds = 20;
    auto make_tool = [] {
        return DynamicTool("t", "d", Value::parse("{}"), [](Value, ToolContext&) -> asio::awaitable<ToolOutcome> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
            co_return ToolOutcome::success(ToolOutput::text("done"));
        });
    };
    auto tool = std::make_shared<const DynamicTool>(make_tool());
    // Anchor: the same coroutines, four at a time, awaited directly.
    auto t0 = std::chrono::steady_clock::now();
    run(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int r = 0; r < kRounds; ++r) {
            // Shared by the four workers as the index of the next call. A worker tests and raises
            // it with no co_await in between, so coroutines taking turns on one thread cannot
            // claim the same call.
            int next = 0;
            // Room for four signals, one per worker, so try_send succeeds even when nobody is
            // receiving yet.
            asio::experimental::channel<void(boost::system::error_code)> done(ex, 4);
            for (int w = 0; w < 4; ++w) {
                asio::co_spawn(
                    ex,
                    [&]() -> asio::awaitable<void> {
                        while (next < kCalls) {
                            ++next;
                            ToolContext ctx;
                            co_await tool->execute("{}", ctx);
                        }
                    },
                    [&](std::exception_ptr) { done.try_send(boost::system::error_code{}); });
            }
            // Waits for all four workers before the round ends, because they hold references to
            // next and done, which are destroyed with it.
            for (int w = 0; w < 4; ++w) co_await done.async_receive(asio::use_awaitable);
        }
    }());
    const double direct = seconds_since(t0) / kRounds * 1e3;

    auto builder = AgentBuilder::for_model(std::make_shared<InstantModel>(), "m");
    builder.dynamic_tools({make_tool()});
    auto agent = std::move(builder).build();
    // Taken once before the rounds, so listing the tool definitions is not part of the measured
    // time.
    auto registry = run(io, agent.tool_server.snapshot_tool_defs(std::nullopt));
    // Drops whatever it is given and reports that it wants no items, which keeps the cost of
    // delivering results out of the figure.
    struct NoSink final : DriveSink {
        asio::awaitable<void> emit(StreamResult) override { co_return; }
        bool wants_items() const override { return false; }
    } sink;
    double through = 0;
    // Each round brings a new run by hand to the point where its tools are due, then times the
    // tool calls alone. The steps must come in this order: ask for the first step, supply the
    // model's turn, ask for the next step.
    for (int r = 0; r < kRounds; ++r) {
        auto runner = AgentRunner::from_agent(agent, Message::user("go"));
        runner.tool_concurrency(4);
        AgentRun agent_run = runner.build_run(std::nullopt);
        agent_run.next_step();
        ModelTurn turn;
        for (int i = 0; i < kCalls; ++i) {
            // The ids run from c0 to c99, so each call in the turn can be told apart although all
            // name the same tool.
            turn.choice.push_back(kiln_core::AssistantContent::tool_call("c" + std::to_string(i), "t", Value::parse("{}")));
        }
        turn.allowed_tools = {"t"};
        agent_run.model_response(std::move(turn));
        auto step = agent_run.next_step();
        // Throws std::bad_variant_access if the run did not stop at tool calls, so a wrong setup
        // ends the benchmark instead of timing something else.
        auto calls = std::get<AgentRunStep::CallTools>(std::get<AgentRunStep>(step).step).calls;
        HookContext hooks(0, std::nullopt);
        // Started after the setup, so building the runner and the turn is not charged to the
        // runner.
        auto t1 = std::chrono::steady_clock::now();
        run(io, [&]() -> asio::awaitable<void> {
            auto err = co_await drive_tool_calls(std::move(calls), agent_run, runner, registry, hooks, sink);
            if (err) std::printf("  unexpected error: %s\n", err->what());
        }());
        through += seconds_since(t1);
    }
    through = through / kRounds * 1e3;
    std::printf("%d tool calls (1 ms each) at concurrency 4, %d rounds:\n", kCalls, kRounds);
    std::printf("  awaited directly:    %8.2f ms a batch (anchor)\n", direct);
    std::printf("  through the runner:  %8.2f ms a batch (%.3fx, aim <= 1.2x)\n", through, through / direct);
}

void deltas(asio::io_context& io) {
    constexpr int kDeltas = 20000, kRounds = 10;
    auto agent = AgentBuilder::for_model(std::make_shared<InstantModel>(kDeltas), "m").build();
    // Streams one whole turn and returns its time in seconds. The runner is made and the hooks are
    // attached before the clock starts, so the two variants differ in what happens during the
    // stream, including opening and ending it.
    auto one = [&](bool hooks) {
        auto runner = AgentRunner::from_agent(agent, Message::user("go"));
        if (hooks) {
            runner.add_hook(Silent{});
            runner.add_hook(Silent{});
        }
        auto t0 = std::chrono::steady_clock::now();
        run(io, [&]() -> asio::awaitable<void> {
            auto s = co_await StreamingPromptRequest(std::move(runner)).send();
            std::size_t n = 0;
            while (auto item = co_await s->next()) ++n;
            // The count takes in items other than text deltas, so it may exceed kDeltas; fewer
            // means that part of the answer was lost and the time is not valid.
            if (n < kDeltas) std::printf("  short stream: %zu items\n", n);
        }());
        return seconds_since(t0);
    };
    double plain = 0, hooked = 0;
    // The two variants alternate, so a slow spell of the machine tends to fall on both and disturb
    // the ratio less.
    for (int r = 0; r < kRounds; ++r) {
        plain += one(false);
        hooked += one(true);
    }
    // Total seconds become nanoseconds a delta: 0.1 s over 10 rounds of 20,000 deltas is 500 ns.
    plain = plain / kRounds / kDeltas * 1e9;
    hooked = hooked / kRounds / kDeltas * 1e9;
    std::printf("streamed text deltas (%d a turn, %d rounds):\n", kDeltas, kRounds);
    std::printf("  no hooks:                 %8.1f ns a delta (anchor)\n", plain);
    std::printf("  hooks observing nothing:  %8.1f ns a delta (%.3fx, aim <= 1.1x)\n", hooked, hooked / plain);
}

}  // namespace

int main() {
    // Set before the first timed loop, so all three benchmarks run under the same log level.
    kiln_core::log::set_filter("kiln_agent", kiln_core::log::Level::Warn);
    asio::io_context io;
    turns(io);
    tool_calls(io);
    deltas(io);
}
