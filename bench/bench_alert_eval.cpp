// The result callback with the alert rule over 100,000 samples that change no
// alert state (each a miss of an indicator that is not firing): ring push,
// evaluation and the metric event (no client connected), per sample. Also
// the evaluation alone. The target is an absolute one (under 10 µs a sample).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/config/app_config.hpp"
#include "base/dao/dao_config.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "collect/alert/alert_evaluator.hpp"
#include "collect/job/job_base.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "platform/web/ws/ws_socket.hpp"

using namespace velmora;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Blocks the calling thread until the task ends and rethrows what it threw. The runtime must be
// started first, and a coroutine on the runtime must not call this, since it would hold up the
// thread it runs on.
void run(asio::awaitable<void> task) {
    asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future).get();
}
// Values without a default constructor (row handles) cannot pass a future.
template <class T>
T run(asio::awaitable<T> task) {
    // The inner coroutine fills this local by reference, which holds because the void overload
    // returns only once that coroutine is done. The lambda captures nothing and takes its inputs
    // as parameters, which are kept in the coroutine's own frame after the lambda is gone.
    std::optional<T> out;
    run([](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(t)); }(
        std::move(task), out));
    // A task that threw has already left through the call above, so the optional is filled here.
    // The move is needed because the dereferenced value would otherwise be copied.
    return std::move(*out);
}

struct Dir : AppDataDirResolver {
    std::filesystem::path dir;
    std::filesystem::path app_data_dir() const override { return dir; }
};

// Length of each timed loop and the divisor of its result: a loop of 0.5 s is 500,000 µs, or 5 µs
// a sample.
constexpr int kSamples = 100000;

// A connected interface that takes every event and keeps only its size.
class CountingSocket : public WsSocket {
public:
    const std::string& id() const override { return id_; }
    bool connected() const override { return true; }
    void emit(std::string_view, std::string_view data) const override { bytes += data.size(); }
    // The attachment names are not counted, only the payload.
    void emit_binary(std::string_view, std::string_view data, std::vector<std::string>) const override {
        bytes += data.size();
    }
    // Mutable because the emit methods it counts in are const.
    mutable std::size_t bytes = 0;

private:
    std::string id_ = "bench";
};

}  // namespace

int main() {
    // Comes first because each run() below waits for work done on the runtime's io context.
    runtime::start();
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    // The random suffix keeps runs from sharing a database directory.
    auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-alert-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    {
        // The registry lives in an inner block so that it is destroyed before the directory is
        // removed below.
        AppRegistry app;
        // The connection factory is started and the migrator run before any dao starts or a row is
        // inserted.
        auto factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
        run(factory->start());
        run(app.require<DataMigrator>()->start());
        auto resolver = std::make_shared<Dir>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        // Built by hand because it needs the temporary directory's resolver, and registered only
        // after its start, so that whatever is required from here on finds it loaded.
        app.add(config);
        run(app.require<ConfigDao>()->start());
        run(app.require<ConfigService>()->ensure_default_config());
        // The unary plus turns each lambda into a plain function pointer. Without it every lambda
        // has a type of its own and the braced list could not be deduced. The daos start one after
        // another, in this order.
        for (auto start : {+[](AppRegistry& a) { return a.require<DeviceDao>()->start(); },
                           +[](AppRegistry& a) { return a.require<JobDeviceDao>()->start(); },
                           +[](AppRegistry& a) { return a.require<JobIndicatorDao>()->start(); },
                           +[](AppRegistry& a) { return a.require<JobDevice2IndicatorDao>()->start(); },
                           +[](AppRegistry& a) { return a.require<JobIndicatorAlertDao>()->start(); }}) {
            run(start(app));
        }
        app.add(std::make_shared<WsManager>());

        entity::job_device::Model jd;
        jd.id = "jd";
        jd.device_id = "dev";
        jd.enabled = true;
        run(app.require<JobDeviceDao>()->insert(jd));
        entity::job_indicator::Model ind;
        ind.id = "ind";
        ind.name = "load";
        ind.enabled = true;
        ind.protocol = 6;
        ind.arg = nullptr;
        ind.parser_type = 1;
        ind.alert_enabled = true;
        ind.alert_rule_op = 1;
        // The samples below run from 0 to 999, or are the constant 5, so none reaches this value.
        // The run counts on the rule taking them as misses; the episode count printed at the end
        // shows whether it did.
        ind.alert_threshold = "1000000";
        ind.alert_sensitivity = 3;
        run(app.require<JobIndicatorDao>()->insert(ind));
        entity::job_device_2_indicator::Model link;
        link.id = "link";
        link.interval_secs = 60;
        // The link ties the two rows inserted above together by their ids.
        link.job_device_id = jd.id;
        link.job_indicator_id = ind.id;
        run(app.require<JobDevice2IndicatorDao>()->insert(link));
        // Reads the three rows back through the daos, so the context holds them as stored. Each
        // result is dereferenced at once, so the ids must match the inserted rows.
        auto make_ctx = [&]() -> asio::awaitable<std::shared_ptr<CollectContext>> {
            co_return std::make_shared<CollectContext>(*co_await app.require<JobDeviceDao>()->find_by_id("jd"),
                                                       *co_await app.require<JobIndicatorDao>()->find_by_id("ind"),
                                                       *co_await app.require<JobDevice2IndicatorDao>()->find_by_id("link"));
        };
        auto ctx_handle = run(make_ctx());
        // A reference into ctx_handle, which has to stay alive through all the timed loops.
        const CollectContext& ctx = *ctx_handle;
        auto callback = app.require<DefaultJobCallBack>();
        auto evaluator = app.require<AlertEvaluator>();

        // The clock starts inside the coroutine, so being scheduled by run() is not counted.
        // Building the outcome is, as each one is moved into the callback and has to be made anew.
        auto callbacks = [&]() -> asio::awaitable<double> {
            auto t0 = Clock::now();
            for (int i = 0; i < kSamples; ++i) {
                CollectOutcome outcome;
                // The value changes with every sample and repeats after 1000: sample 1234 sends
                // 234.
                outcome.values.push_back(ctx.new_value(std::to_string(i % 1000), true, std::nullopt));
                co_await callback->do_call_back(ctx, std::move(outcome));
            }
            co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kSamples;
        };
        auto evaluations = [&]() -> asio::awaitable<double> {
            // One sample, built before the clock starts, serves all passes. The figure is
            // therefore evaluation without the cost of making a value, which the callback and push
            // loops do include, so the parts need not add up to the callback's time.
            std::vector<JobIndicatorValue> one{ctx.new_value("5", true, std::nullopt)};
            auto t0 = Clock::now();
            for (int i = 0; i < kSamples; ++i) co_await evaluator->evaluate_all(ctx, one);
            co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kSamples;
        };
        auto values = app.require<JobIndicatorValueService>();
        auto pushes = [&]() -> asio::awaitable<double> {
            auto t0 = Clock::now();
            for (int i = 0; i < kSamples; ++i) {
                // Sends the same series of values as the callback loop, so the two figures can be
                // set side by side.
                std::vector<JobIndicatorValue> one{ctx.new_value(std::to_string(i % 1000), true, std::nullopt)};
                co_await values->push_all(one);
            }
            co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kSamples;
        };
        auto metrics = [&]() -> asio::awaitable<double> {
            auto t0 = Clock::now();
            // A plain call, not awaited, so only the work done before it returns is timed.
            for (int i = 0; i < kSamples; ++i) values->notify_metric("jd", "ind");
            co_return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kSamples;
        };
        // The result is dropped; the pass lets first-use costs fall outside the figures.
        run(callbacks());  // warm-up
        double per_callback = run(callbacks());
        double per_evaluation = run(evaluations());
        double per_push = run(pushes());
        double per_metric = run(metrics());
        // Joined only now, because the four figures above must be taken with no client. Just the
        // callback and metric loops are repeated with it.
        auto socket = std::make_shared<CountingSocket>();
        app.require<WsManager>()->join(WsManager::kAllRoom, socket);
        double per_callback_client = run(callbacks());
        double per_metric_client = run(metrics());
        // Read after all the loops, so an alert row opened in any of them is counted. The count is
        // only printed and does not change the exit code.
        auto rows = run(app.require<JobIndicatorAlertDao>()->find_all());
        std::printf("callback + evaluation, no client:  %.2f us/sample (target < 10)\n", per_callback);
        std::printf("callback + evaluation, one client: %.2f us/sample (target < 10)\n", per_callback_client);
        std::printf("metric event, one client: %.2f us/sample\n", per_metric_client);
        std::printf("evaluation alone:      %.2f us/sample\n", per_evaluation);
        std::printf("ring push alone:       %.2f us/sample\n", per_push);
        std::printf("metric event alone:    %.2f us/sample\n", per_metric);
        std::printf("episodes opened: %zu (expected 0)\n", rows.size());
    }
    // With an error code, a failed removal does not throw after the figures are printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
