#include "ai/tools/script/js_runtime.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

#include "ai/tools/script/js_assets.hpp"
#include "ai/tools/script/js_engine.hpp"
#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::js_runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace velmora::race_ops;

namespace {

constexpr std::string_view kError = "exit_code=error runtime=js\n";

// Printed lines on their way from the engine thread to the sink; never blocks the engine.
struct Channel {
    std::mutex mu;
    std::deque<std::string> chunks;
    bool closed = false;
    Notify ready;

    void send(std::string chunk) {
        {
            std::lock_guard lock(mu);
            if (closed) return;
            chunks.push_back(std::move(chunk));
        }
        ready.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        ready.notify_all();
    }
};

awaitable<void> deliver(std::shared_ptr<Channel> channel, ChunkCallback sink, CancelToken delivered) {
    for (;;) {
        auto waiter = channel->ready.subscribe();
        std::optional<std::string> chunk;
        {
            std::lock_guard lock(channel->mu);
            if (!channel->chunks.empty()) {
                chunk = std::move(channel->chunks.front());
                channel->chunks.pop_front();
            } else if (channel->closed) {
                delivered.cancel();
                co_return;
            }
        }
        if (chunk) co_await sink(std::move(*chunk));
        else co_await waiter.wait();
    }
}

}  // namespace

fs::path resolve_cwd(const std::optional<std::string>& cwd) {
    if (cwd) {
        if (auto t = utf8_util::trim(*cwd); !t.empty()) return fs::path(std::string(t));
    }
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (ec) throw Error(fmt::format("current dir: {}", ec.message()));
    return here;
}

std::optional<std::string> run_blocking(const std::string& script, const fs::path& cwd,
                                        const std::vector<std::string>& args,
                                        const std::function<void(std::string)>& print,
                                        js_engine::Interrupter& cancel) {
    std::string args_json;
    try {
        args_json = nlohmann::json(args).dump();
    } catch (const std::exception& e) {
        return fmt::format("encode args: {}", e.what());
    }
    std::vector<js_engine::Stage> stages;
    stages.push_back({"js_shims.js", std::string(js_assets::kShims)});
    stages.push_back({"docx.umd.js", std::string(js_assets::kDocx)});
    stages.push_back({"pptxgen.bundle.js", std::string(js_assets::kPptx)});
    stages.push_back({"args", fmt::format("globalThis.args = {};", args_json)});
    stages.push_back({"script", fmt::format("(async function () {{\n{}\n}})().catch(function (error) {{ globalThis.__error = "
                                            "__describeError(error); }});",
                                            script)});
    return js_engine::run(stages, cwd, print, cancel, kHeapLimit, kMaxTimerRounds);
}

awaitable<std::string> execute(std::string script, std::optional<std::string> cwd,
                               std::optional<std::vector<std::string>> args, ChunkCallback sink,
                               CancelToken call_token, CancelToken run_token, std::chrono::milliseconds limit) {
    fs::path dir;
    try {
        dir = resolve_cwd(cwd);
    } catch (const std::exception& e) {
        co_return fmt::format("{}{}", kError, e.what());
    }
    auto channel = std::make_shared<Channel>();
    auto ex = co_await asio::this_coro::executor;
    CancelToken delivered;
    asio::co_spawn(ex, deliver(channel, sink, delivered), asio::detached);

    struct Outcome {
        std::optional<std::string> error;
        CancelToken finished;
    };
    auto outcome = std::make_shared<Outcome>();
    auto interrupter = std::make_shared<js_engine::Interrupter>();
    runtime::post_blocking([outcome, interrupter, channel, script = std::move(script), dir,
                            list = args.value_or(std::vector<std::string>{})] {
        try {
            outcome->error = run_blocking(script, dir, list, [&](std::string chunk) { channel->send(std::move(chunk)); },
                                          *interrupter);
        } catch (const std::exception& e) {
            outcome->error = e.what();
        } catch (...) {
            outcome->error = "unknown error";
        }
        channel->close();
        outcome->finished.cancel();
    });

    bool stopped = false;
    if (!outcome->finished.is_cancelled()) {
        asio::steady_timer timer(ex, limit);
        auto timed_out = [&]() -> awaitable<void> { co_await timer.async_wait(asio::use_awaitable); };
        co_await (call_token.wait() || run_token.wait() || timed_out() || outcome->finished.wait());
        stopped = call_token.is_cancelled() || run_token.is_cancelled() || !outcome->finished.is_cancelled();
    }
    if (stopped) {
        interrupter->cancel();
        co_await outcome->finished.wait();
    }
    co_await delivered.wait();
    if (stopped) co_return "exit_code=cancelled runtime=js";
    if (outcome->error) co_return fmt::format("{}{}", kError, *outcome->error);
    co_return "exit_code=0 runtime=js";
}

}  // namespace velmora::js_runtime
