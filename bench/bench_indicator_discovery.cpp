// Indicator discovery and its tools, each beside an anchor in the same run,
// in alternating rounds:
// 1. snmp_probe walking 200 rows through the wrapped tool (the device's SNMP
//    settings read, the client built, the rows turned into the model's text),
//    beside SnmpClient connect and walk of the same 200 rows on the same
//    net-snmp agent;
// 2. job_indicator_list on a device with 500 indicators through the wrapped
//    tool, beside JobDeviceService::list_detail alone;
// 3. through the real program (run it inside `unshare -n`: it takes the fixed
//    port 18790), three discoveries started together at parallelism 3 to
//    their end (status 3), the model peer answering each 500 ms late, beside
//    one discovery alone.
// usage: bench_indicator_discovery [rounds] [walk|list|runs: that part alone]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ai/tools/discover/tool_job_indicator_list.hpp"
#include "ai/tools/discover/tool_snmp_probe.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/db/data_conn_factory.hpp"
#include "collect/collector/impl/collector_snmp.hpp"
#include "collect/service/service_job_device.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "monitor_app.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "protocol/snmp/client.hpp"
#include "rounds.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/snmpd_peer.hpp"

using namespace velmora;
using namespace velmora::bench;
namespace ka = kiln_agent;
namespace kc = kiln_core;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// nsModuleTable: about 1,200 rows, of which the walk takes the first 200.
constexpr const char* kWalkRoot = "1.3.6.1.4.1.8072.1.2";
// Row limit given to both the tool and the plain client, and the count both must return before
// timing starts.
constexpr std::size_t kWalkRows = 200;
// Number of indicators seeded by list(), and the total that the tool and list_detail must both
// report.
constexpr int kIndicators = 500;
// Key under which discoveries() scripts the late answer, apart from the answer to the connection
// check.
constexpr const char* kDiscoverKey = "你是Velmora指标探索助手";

// Reads the first content block as text. Empty content aborts and a block of another kind throws,
// so a timed call that produced no text cannot pass as a fast one.
std::size_t text_size(const ka::ToolOutcome& out) {
    const auto& c = out.model_content();
    if (c.empty()) std::abort();
    return std::get<kc::Text>(c[0]).text.size();
}

// Mean seconds per call over a batch: 20 calls in 0.1 s give 0.005, which the 1e3 passed to report
// turns into 5 ms. The count must not be zero.
template <class F>
double per_call(int calls, F&& f) {
    return seconds([&] {
               for (int i = 0; i < calls; ++i) f();
           }) /
           calls;
}

// In-process registry shared by walk() and list(). The app reference points into monitor, so
// monitor has to stay declared before it.
struct ToolApp {
    MonitorApp monitor{"indicator-tools"};
    AppRegistry& app = monitor.app;

    ToolApp() {
        app.add<DesktopShell>(std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-bench", "velmora", "0.1.0"},
                                                           std::vector<std::string>{"velmora"}));
        // These DAOs are started one by one and waited for, because walk() and list() insert their
        // rows through them.
        wait(app.require<ConfigSnmpDao>()->start());
        wait(app.require<JobDeviceDao>()->start());
        wait(app.require<JobDevice2IndicatorDao>()->start());
        wait(app.require<JobIndicatorDao>()->start());
    }
    ka::ToolOutcome execute(const ka::DynamicTool& tool, const std::string& args) {
        // The arguments string is a parameter of the coroutine and so lives in its frame. The tool
        // is passed by reference, which holds because wait() hands back the finished outcome
        // before this method returns.
        return wait([](const ka::DynamicTool& t, std::string a) -> boost::asio::awaitable<ka::ToolOutcome> {
            ka::ToolContext ctx;
            co_return co_await t.execute(a, ctx);
        }(tool, args));
    }
};

// Stores SNMP settings for a device, checks that the tool and the plain client both deliver the
// full 200 rows, then times them in alternating batches.
void walk(ToolApp& tools, const test::SnmpdPeer& agent, int rounds) {
    auto row = entity::config_snmp::make_default();
    // The same id goes into the tool's arguments below; it is how the probe is pointed at this
    // row.
    row.device_id = "bench";
    row.enabled = true;
    // Version, community, port, timeout and retries are repeated in cfg for the plain client.
    // Change them in both places, or the two sides no longer do the same work.
    row.version = 2;
    row.community = test::SnmpdPeer::kCommunity;
    row.port = agent.port();
    row.timeout_seconds = 2;
    row.retries = 1;
    wait([](std::shared_ptr<ConfigSnmpDao> dao, entity::config_snmp::Model r) -> boost::asio::awaitable<void> {
        co_await dao->insert(std::move(r));
    }(tools.app.require<ConfigSnmpDao>(), row));
    const auto probe =
        ToolSnmpProbe(std::make_shared<ToolManager>(), tools.app.require<CollectorSnmp>()).as_kiln_tool(nullptr);
    // The inner braces around kWalkRoot make oids an array of one element.
    const std::string args =
        Json{{"device_id", "bench"}, {"op", "walk"}, {"oids", {kWalkRoot}}, {"max_rows", kWalkRows}}.dump();
    snmp::SnmpClientConfig cfg{"127.0.0.1", agent.port(), snmp::SnmpVersion::V2c, test::SnmpdPeer::kCommunity,
                               std::chrono::seconds(2), 1};
    // Connects anew on every call, so the anchor includes the connection set-up, and returns the
    // row count for the check below.
    auto plain = [&] {
        return wait([](snmp::SnmpClientConfig c) -> boost::asio::awaitable<std::size_t> {
            auto client = co_await snmp::SnmpClient::connect(std::move(c));
            auto rows = co_await client->walk(snmp::Oid::from_str(kWalkRoot), kWalkRows);
            co_return rows.size();
        }(cfg));
    };
    const auto first = tools.execute(probe, args);
    // Parsing with exceptions off turns text that is not JSON into a discarded value, which fails
    // is_object() and is printed instead of throwing.
    const auto shown = Json::parse(std::get<kc::Text>(first.model_content().at(0)).text, nullptr, false);
    // The order matters: rows is looked up only once the value is known to be an object. These
    // first calls also run both paths once before any timing.
    if (!shown.is_object() || shown["rows"].size() != kWalkRows || plain() != kWalkRows) {
        std::printf("walk: the tool or the client did not give %zu rows: %s\n", kWalkRows, shown.dump().substr(0, 300).c_str());
        return;
    }
    const int calls = 20;
    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(per_call(calls, [&] { text_size(tools.execute(probe, args)); }));
        anchor.push_back(per_call(calls, [&] { plain(); }));
    }
    report("snmp_probe walk of 200 rows through the wrapped tool, beside SnmpClient connect + walk of the same rows "
           "(20 calls per round)",
           "ms", 1e3, ours, anchor, 1.2);
}

// Seeds one job device with 500 linked indicators, checks one listing from each side, then times
// the tool against the service call.
void list(ToolApp& tools, int rounds) {
    const std::string job_device = "jd-bench";
    entity::job_device::Model jd;
    jd.id = job_device;
    jd.device_id = "bench";
    jd.enabled = false;  // nothing is scheduled: only the listing is measured
    std::vector<entity::job_indicator::Model> indicators;
    std::vector<entity::job_device_2_indicator::Model> links;
    for (int i = 0; i < kIndicators; ++i) {
        entity::job_indicator::Model m;
        m.id = "ind-" + std::to_string(i);
        m.name = "port " + std::to_string(10000 + i);
        // Gives the values 0 to 6 over and over, so many indicators share a sort value: 0, 7 and
        // 14 all get 0.
        m.sort = static_cast<std::int16_t>(i % 7);
        m.enabled = true;
        m.protocol = 6;
        m.arg = {{"unit", "ms"},
                 {"value", std::to_string(10000 + i)},
                 {"template", {{"id", "tcp-port"}, {"argType", 1}, {"labelI18n", ""}, {"protocol", 6}}}};
        m.parser_type = 1;
        m.display_unit = 3;
        m.alert_enabled = true;
        m.alert_rule_op = 1;
        m.alert_threshold = "800";
        indicators.push_back(std::move(m));
        entity::job_device_2_indicator::Model l;
        l.id = "link-" + std::to_string(i);
        // The link joins the job device and the indicator by id, so both ids must match the ones
        // seeded above.
        l.interval_secs = 300;
        l.job_device_id = job_device;
        l.job_indicator_id = "ind-" + std::to_string(i);
        links.push_back(std::move(l));
    }
    wait([](AppRegistry& app, entity::job_device::Model d, std::vector<entity::job_indicator::Model> is,
            std::vector<entity::job_device_2_indicator::Model> ls) -> boost::asio::awaitable<void> {
        // The links name rows of the other two tables and therefore go in last. The wait around
        // this ends before the service reads anything.
        co_await app.require<JobDeviceDao>()->insert(std::move(d));
        co_await app.require<JobIndicatorDao>()->insert_batch(std::move(is));
        co_await app.require<JobDevice2IndicatorDao>()->insert_batch(std::move(ls));
    }(tools.app, jd, indicators, links));
    const auto service = tools.app.require<JobDeviceService>();
    const auto tool = ToolJobIndicatorList(std::make_shared<ToolManager>(), service).as_kiln_tool(nullptr);
    // Names run from "port 10000" to "port 10499", so the keyword fits all 500 if case is ignored;
    // the check below relies on that. The page still holds just 20.
    const std::string args = Json{{"device_id", "bench"}, {"keyword", "PORT 10"}, {"limit", 20}}.dump();
    auto detail = [&] {
        return wait([](std::shared_ptr<JobDeviceService> s) -> boost::asio::awaitable<std::size_t> {
            auto rows = co_await s->list_detail();
            // Counts the indicators of the first job device, the one seeded here; at() throws if
            // the listing is empty.
            co_return rows.at(0).indicators->size();
        }(service));
    };
    const auto first = Json::parse(std::get<kc::Text>(tools.execute(tool, args).model_content().at(0)).text);
    // total counts the matches before paging, the array holds the page: 500 against 20.
    if (first["total"] != kIndicators || first["indicators"].size() != 20u || detail() != kIndicators) {
        std::printf("list: unexpected listing: %s\n", first.dump().substr(0, 300).c_str());
        return;
    }
    const int calls = 50;
    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(per_call(calls, [&] { text_size(tools.execute(tool, args)); }));
        anchor.push_back(per_call(calls, [&] { detail(); }));
    }
    report("job_indicator_list on a device with 500 indicators (a keyword, a page of 20) through the wrapped tool, "
           "beside JobDeviceService::list_detail alone (50 calls per round)",
           "ms", 1e3, ours, anchor, 1.5);
}

// Returns the data field by value, so it outlives the parsed reply. A reply object without that
// field gives null, which start() tests for; a body that is not JSON throws.
Json data_of(const std::string& body) { return Json::parse(body)["data"]; }

// Drives the running program over HTTP: job_device() prepares a target, start() launches a run on
// it, and together() polls status() until the runs end.
struct Discoveries {
    ProgramHttp http;

    std::string job_device(const std::string& name) {
        Json device = {{"id", ""}, {"name", name}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 102}, {"updated_at", 0}};
        const std::string id = data_of(http.post("/device/save_with_config", Json{{"device", device}}.dump()))["device"]["id"];
        http.post("/job_device/save_batch", Json::array({id}).dump());
        // A job device has an id of its own, so it is found through the device it belongs to.
        // Finding none aborts, since no run could start.
        for (const auto& jd : data_of(http.get("/job_device/select_all")))
            if (jd["device_id"] == id) return jd["id"];
        std::abort();
    }
    std::string start(const std::string& job_device) {
        const auto body = http.post("/job_discover/start/" + job_device, "");
        const auto row = data_of(body);
        if (!row.is_object()) {
            // The server's reply is printed before leaving, because without a run id there is
            // nothing to poll or time.
            std::fprintf(stderr, "start: %s\n", body.c_str());
            std::exit(1);
        }
        return row["id"];
    }
    // A row without a status reads as 0, which together() takes as still running.
    int status(const std::string& id) { return data_of(http.get("/job_discover/select/" + id)).value("status", 0); }
    // Starts a discovery on each job device together and waits for all to finish.
    double together(const std::vector<std::string>& job_devices) {
        return seconds([&] {
            std::vector<std::string> ids;
            // All starts are sent before the first wait, so the runs can overlap. Waiting in list
            // order still measures the slowest: with ends at 520, 510 and 530 ms the loop finishes
            // at about 530.
            for (const auto& jd : job_devices) ids.push_back(start(jd));
            for (const auto& id : ids) {
                // Status 3 ends the wait, 4 and 5 stop the whole benchmark, and any other value
                // means asking again.
                for (int s; (s = status(id)) != 3;) {
                    if (s == 4 || s == 5) {
                        std::fprintf(stderr, "discovery %s ended with status %d\n", id.c_str(), s);
                        std::exit(1);
                    }
                    // A short pause keeps the polling error small beside the 500 ms answer.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
};

// Runs the program twice on one data directory: first to store the model provider, then, with the
// settings changed in its database, to take the timings. Returns false if a start or the settings
// update fails.
bool discoveries(int rounds) {
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    peer.script({test::status_answer(200, kCheck)});  // the provider's connection check
    // The delay makes the overlap visible: three answers held back 500 ms each need at least 1500
    // ms one after another, but can share the wait at parallelism 3.
    peer.script_for(kDiscoverKey, {test::streamed_answer({"总结"}, 500)});
    const auto data = tmp.path() / "data";
    std::string provide;
    // The slots are fixed at start: the parallelism and the model are stored first.
    {
        auto first = start(data);
        if (!wait_ready(first.out)) return false;
        drain_output(first);
        ProgramHttp http;
        Json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = data_of(http.post("/ai_provide/insert", row.dump()))["id"];
        // Stopped before its database file is opened here, so the program is not using the file
        // while the settings change.
        stop(first);
        sqlite3* db = nullptr;
        // There is no WHERE clause, so every row of config gets the parallelism and the provider
        // id returned by the insert.
        const std::string sql =
            "UPDATE config SET job_discover_parallelism = 3, job_discover_ai_provide_id = '" + provide + "'";
        if (sqlite3_open(DataConnFactory::db_file(data).c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "settings: %s\n", sqlite3_errmsg(db));
            return false;
        }
        sqlite3_close(db);
    }
    // Same data directory as the first start, so this process reads the stored settings when it
    // comes up.
    auto run = start(data);
    if (!wait_ready(run.out)) return false;
    drain_output(run);
    Discoveries program;
    // Made once, outside the timing, and used again in every round; the single run has a device of
    // its own.
    const std::vector<std::string> three = {program.job_device("a"), program.job_device("b"), program.job_device("c")};
    const std::vector<std::string> alone = {program.job_device("d")};
    program.together(three);  // warm-up
    program.together(alone);
    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(program.together(three));
        anchor.push_back(program.together(alone));
    }
    report("three discoveries at parallelism 3, the model answering 500 ms late, to their end, beside one discovery "
           "alone (wall time)",
           "ms", 1e3, ours, anchor, 1.3);
    stop(run);
    return true;
}

}  // namespace

// Runs the chosen parts, or all three without a second argument. The first two share one ToolApp,
// which is not built when just the program runs are wanted.
int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    // Line buffering lets finished results appear at once even when the output goes to a pipe or
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (wanted("walk") || wanted("list")) {
        ToolApp tools;
        if (wanted("walk")) {
            test::SnmpdPeer agent;
            if (agent.started()) {
                walk(tools, agent, rounds);
            } else {
                // Without a running agent only this part is skipped; the listing needs no agent
                // and still runs.
                std::printf("walk skipped: %s\n", agent.why().c_str());
            }
        }
        if (wanted("list")) list(tools, rounds);
    }
    if (wanted("runs") && !discoveries(rounds)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    // _Exit does not flush stdio buffers, so anything still held must be written here.
    std::fflush(stdout);
    std::_Exit(0);
}
