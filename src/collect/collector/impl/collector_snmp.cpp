/*
 * Reads SNMP values from a device as the indicator's JSON settings ask and turns them into at most
 * one sample. `collection` decodes the settings, connects with the device's profile, lets `sample`
 * fetch and reduce the values, and runs the result through the transform expression. Errors before
 * the connection stands are thrown; later ones become failed samples. Rates need two rounds, so
 * the last reading of each job is kept in a cache shared by copies of the collector. At start the
 * collector registers a copy of itself and adds the built-in indicators that are not stored yet.
 */
#include "collect/collector/impl/collector_snmp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/parser/parser_transform.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config_snmp.hpp"
#include "platform/service/service_device.hpp"
#include "protocol/snmp/client.hpp"

namespace velmora {

namespace asio = boost::asio;
using njson = nlohmann::json;
using snmp::SnmpKind;

// The indicator's SNMP settings ----------------------------------------------------

SnmpIndicatorSpec SnmpIndicatorSpec::decode(std::string_view text) {
    njson doc;
    try {
        // A key given twice in the settings object is refused, not silently merged.
        std::set<std::string> seen;
        // Depth 1 is the outermost object, so repeated keys deeper down are not looked at. Without
        // this check the parser would let the last value win.
        doc = njson::parse(text, [&](int depth, njson::parse_event_t event, njson& parsed) {
            if (event == njson::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
                throw Error(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
            }
            return true;
        });
    } catch (const Error&) {
        // Keeps the duplicate-key message as it is; the parser's own exceptions are turned into
        // `Error` below.
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    if (!doc.is_object()) throw Error("expected a JSON object");
    SnmpIndicatorSpec spec;
    auto op = doc.find("op");
    if (op == doc.end()) throw Error("missing field `op`");
    if (!op->is_string()) throw Error("field `op` must be a string");
    spec.op = op->get<std::string>();
    auto oids = doc.find("oids");
    if (oids == doc.end()) throw Error("missing field `oids`");
    if (!oids->is_array()) throw Error("field `oids` must be an array of strings");
    for (const auto& o : *oids) {
        if (!o.is_string()) throw Error("field `oids` must be an array of strings");
        spec.oids.push_back(o.get<std::string>());
    }
    // A missing `reduce` and an explicit null mean the same: no reduction chosen.
    if (auto reduce = doc.find("reduce"); reduce != doc.end() && !reduce->is_null()) {
        if (!reduce->is_string()) throw Error("field `reduce` must be a string or null");
        spec.reduce = reduce->get<std::string>();
    }
    // Unlike `reduce`, an explicit null is refused here, since null is not a boolean.
    if (auto rate = doc.find("rate"); rate != doc.end()) {
        if (!rate->is_boolean()) throw Error("field `rate` must be a boolean");
        spec.rate = rate->get<bool>();
    }
    return spec;
}

// Names must match exactly, including lower case.
std::optional<SnmpReduce> SnmpReduce::from_name(std::string_view name) {
    static constexpr std::pair<std::string_view, Kind> names[] = {
        {"first", First}, {"sum", Sum}, {"avg", Avg}, {"max", Max}, {"min", Min}, {"count", Count}};
    for (const auto& [n, k] : names) {
        if (n == name) return SnmpReduce{k};
    }
    return std::nullopt;
}

// The list must not be empty, as `front` and the average need at least one number; `sample`
// refuses empty responses before it gets here.
double SnmpReduce::apply(const std::vector<double>& numbers) const {
    switch (kind) {
        case First: return numbers.front();
        case Count: return static_cast<double>(numbers.size());
        case Max: {
            double m = numbers.front();
            for (double v : numbers) m = v > m ? v : m;
            return m;
        }
        case Min: {
            double m = numbers.front();
            for (double v : numbers) m = v < m ? v : m;
            return m;
        }
        case Sum:
        case Avg: {
            double sum = 0;
            for (double v : numbers) sum += v;
            return kind == Sum ? sum : sum / static_cast<double>(numbers.size());
        }
    }
    return numbers.front();
}

// Stores the new entry and hands back the one it replaces, or nothing for a new key. With {100, 0}
// stored, a swap with {250, 10000} returns {100, 0}.
std::optional<std::pair<double, std::int64_t>> SnmpRateCache::swap(const std::string& key,
                                                                   std::pair<double, std::int64_t> entry) {
    auto& shard = shards_[std::hash<std::string>{}(key) % kShards];
    // Lookup and replacement happen under one lock, so two runs with the same key cannot both
    // receive the same old entry. Keys in other shards are not held up.
    std::lock_guard lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(key, entry);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, entry);
}

// Collector -----------------------------------------------------------------------

namespace {

const char* kind_name(SnmpKind kind) {
    switch (kind) {
        case SnmpKind::OctetString: return "STRING";
        case SnmpKind::Null: return "NULL";
        case SnmpKind::ObjectIdentifier: return "OID";
        case SnmpKind::IpAddress: return "IpAddress";
        case SnmpKind::Opaque: return "Opaque";
        case SnmpKind::NoSuchObject: return "noSuchObject";
        case SnmpKind::NoSuchInstance: return "noSuchInstance";
        case SnmpKind::EndOfMibView: return "endOfMibView";
        // Numeric kinds end here, but callers ask only about values that are not numbers.
        default: return "";
    }
}

bool blank(std::string_view s) { return utf8_util::trim(s).empty(); }

}  // namespace

CollectorSnmp::CollectorSnmp(std::shared_ptr<DeviceService> devices, std::shared_ptr<AgentCollector> agent,
                             std::shared_ptr<ConfigSnmpService> profiles, std::shared_ptr<JobIndicatorService> indicators)
    : devices_(std::move(devices)),
      agent_(std::move(agent)),
      profiles_(std::move(profiles)),
      indicators_(std::move(indicators)),
      rates_(std::make_shared<SnmpRateCache>()) {}

IndicatorArgTemplate CollectorSnmp::get_arg_template() const { return {"snmp-spec", 3, "job.indicator.arg.snmp.spec", 4}; }

asio::awaitable<void> CollectorSnmp::start() {
    // The registered object is a copy, and it is the one that collects. `rates_` is a shared
    // pointer, so the copy works on the same cache.
    agent_->register_collector(std::make_shared<CollectorSnmp>(*this));
    co_await seed_default_indicators();
}

// Each precondition has its own message because each is put right in a different place.
// `collection` calls this outside its `try`, so these errors reach the caller instead of becoming
// a sample.
Collector::Task<std::shared_ptr<snmp::SnmpClient>> CollectorSnmp::build_client(std::string device_id) const {
    auto device = co_await devices_->find_by_id(device_id);
    if (!device) throw Error("device not found, it may have been deleted");
    auto host = device->read()->host;
    if (blank(host)) throw Error("device has no IP or hostname configured");
    auto profile = profiles_->get_by_device_id(device_id);
    if (!profile) throw Error("device has no SNMP config; enable SNMP on the device edit page");
    // A copy of the row, so the values checked here are the same ones the client is built from
    // below.
    entity::config_snmp::Model row = profile->get();
    if (!row.enabled) {
        throw Error("SNMP is not enabled on this device; enable it and set the community on the device edit page");
    }
    if (blank(row.community)) throw Error("SNMP community is empty");
    snmp::SnmpVersion version;
    try {
        version = snmp::SnmpVersion::from_number(row.version);
    } catch (const snmp::SnmpError& e) {
        // Callers see `Error` only; SNMP exceptions are translated both here and around the
        // connect.
        throw Error(e.message());
    }
    // The profile stores a wider integer than a port; out of range is refused.
    if (row.port < 0 || row.port > 65535) {
        throw Error(fmt::format("SNMP connection initialization failed: port {} is out of range", row.port));
    }
    snmp::SnmpClientConfig config;
    config.host = host;
    config.community = row.community;
    // A timeout of zero or less becomes one second, so the client is never given an empty wait.
    config.timeout = std::chrono::seconds(std::max<std::int64_t>(row.timeout_seconds, 1));
    // Negative retries are raised to 0 before the cast; -1 would otherwise wrap to 4294967295.
    config.retries = static_cast<std::uint32_t>(std::max<std::int64_t>(row.retries, 0));
    // Relies on the range check above, without which 70000 would wrap to port 4464.
    config.port = static_cast<std::uint16_t>(row.port);
    config.version = version;
    try {
        co_return co_await snmp::SnmpClient::connect(std::move(config));
    } catch (const snmp::SnmpError& e) {
        throw Error(fmt::format("SNMP connection initialization failed: {}", e.message()));
    }
}

// One value that is not a number fails the whole list, even when the reduction would only count
// the rows. 64-bit values above 2^53 lose their lowest digits in a double.
std::vector<double> CollectorSnmp::to_numbers(const std::vector<snmp::VarBind>& binds) {
    std::vector<double> out;
    out.reserve(binds.size());
    for (const auto& b : binds) {
        switch (b.value.kind) {
            case SnmpKind::Integer:
                out.push_back(static_cast<double>(b.value.integer));
                break;
            case SnmpKind::Counter32:
            case SnmpKind::Gauge32:
            case SnmpKind::TimeTicks:
            case SnmpKind::Counter64:
                out.push_back(static_cast<double>(b.value.unsigned_value));
                break;
            default:
                throw Error(fmt::format("OID {} has value type {}, not a number, cannot aggregate", b.oid.to_string(),
                                        kind_name(b.value.kind)));
        }
    }
    return out;
}

// Examples: 42.0 gives "42", 2.5 gives "2.5" and 3.14159 gives "3.1416".
std::string CollectorSnmp::format_number(double x) {
    // NaN and the infinities are dealt with first, as neither can be converted to an integer
    // further down.
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    double r = std::round(x);
    if (std::fabs(x - r) < 1e-9) {
        // Converting a double outside the 64-bit range is undefined, so such values are pinned to
        // the limits. The literal rounds up to 2^63, one more than the largest integer, hence
        // `>=`.
        if (r >= 9223372036854775807.0) return std::to_string(std::numeric_limits<std::int64_t>::max());
        if (r <= -9223372036854775808.0) return std::to_string(std::numeric_limits<std::int64_t>::min());
        return std::to_string(static_cast<std::int64_t>(r));
    }
    // Zeros go first and the point after them: 0.00001 is printed as "0.0000", shrinks to "0." and
    // ends as "0".
    auto text = fmt::format("{:.4f}", x);
    while (!text.empty() && text.back() == '0') text.pop_back();
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Change per second since the job's previous reading: 1000 and then 4000 after 60000 ms give 3000
// / 60 = 50. Nothing is returned while there is no usable earlier reading.
std::optional<double> CollectorSnmp::compute_rate(const std::string& job_id, double x) const {
    const auto now = time_util::now_millis();
    // The new reading is stored before any check, so whatever happens below, the next round
    // measures from this one.
    auto before = rates_->swap(job_id, {x, now});
    if (!before) return std::nullopt;
    const auto [p, t] = *before;
    const double dt = static_cast<double>(now - t) / 1000.0;
    // Two readings in the same millisecond, or a clock that was set back, would give a division by
    // zero or a negative rate.
    if (dt <= 0) return std::nullopt;
    // A drop from 5000 to 200 gives no rate this round; the next one is computed from 200.
    if (x < p) {
        spdlog::debug("[snmp] job_id={} 计数器回绕或重置（{} -> {}），本轮重建基线", job_id, p, x);
        return std::nullopt;
    }
    return (x - p) / dt;
}

// Returns nothing in one case only: a rate was asked for and cannot be computed yet. Every other
// failure is thrown.
Collector::Task<std::optional<std::string>> CollectorSnmp::sample(snmp::SnmpClient& client, const SnmpIndicatorSpec& spec,
                                                                  const CollectContext& ctx) const {
    if (spec.oids.empty()) throw Error("oids cannot be empty");
    std::vector<snmp::Oid> oids;
    // All OIDs are parsed before the first request goes out.
    for (const auto& text : spec.oids) oids.push_back(snmp::Oid::from_str(text));
    std::vector<snmp::VarBind> binds;
    if (spec.op == "get") {
        binds = co_await client.get(oids);
        if (binds.empty()) throw Error("SNMP response carried no values");
    } else if (spec.op == "walk") {
        if (oids.size() != 1) throw Error(fmt::format("walk accepts exactly one root OID, got {}", oids.size()));
        binds = co_await client.walk(oids.front(), kWalkRows);
        if (binds.empty()) {
            throw Error(fmt::format("walk {} returned no rows, check that the OID exists", oids.front().to_string()));
        }
    } else {
        throw Error(fmt::format("unknown operation op=\"{}\", supported: get/walk", spec.op));
    }
    // SNMP can report a missing object as a special value inside a successful response. This must
    // be checked before the shortcut below, which would pass the marker on as if it were a
    // reading.
    for (const auto& b : binds) {
        auto k = b.value.kind;
        if (k == SnmpKind::NoSuchObject || k == SnmpKind::NoSuchInstance || k == SnmpKind::EndOfMibView) {
            throw Error(fmt::format("OID {} returned {}, the object does not exist on the target device",
                                    b.oid.to_string(), kind_name(k)));
        }
    }
    // The one path on which text, such as a system name, can be returned. A walk is always treated
    // as numbers, even with a single row.
    if (spec.op == "get" && binds.size() == 1 && !spec.reduce && !spec.rate) co_return binds.front().value.to_string();
    auto numbers = to_numbers(binds);
    SnmpReduce method;
    if (!spec.reduce) {
        // Several numbers cannot become one sample without a rule, so a `get` of two OIDs also
        // needs `reduce`.
        if (numbers.size() > 1) {
            throw Error(fmt::format("{} values returned, a reduce method must be specified (sum/avg/max/min/count/first)",
                                    numbers.size()));
        }
    } else {
        auto named = SnmpReduce::from_name(*spec.reduce);
        if (!named) {
            throw Error(fmt::format("unknown reduce method reduce=\"{}\", supported: first/sum/avg/max/min/count",
                                    *spec.reduce));
        }
        method = *named;
    }
    // Reduction comes before the rate, so the cache holds one number per job. Rows of 100 and 300
    // store 400; a total of 700 ten seconds later gives 30 per second.
    const double x = method.apply(numbers);
    if (!spec.rate) co_return format_number(x);
    auto rate = compute_rate(ctx.job_id(), x);
    if (!rate) co_return std::nullopt;
    co_return format_number(*rate);
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorSnmp::collection(const CollectContext& ctx) const {
    auto script = ctx.script();
    if (!script) throw Error("this indicator has no SNMP collection parameters configured");
    SnmpIndicatorSpec spec;
    try {
        spec = SnmpIndicatorSpec::decode(*script);
    } catch (const std::exception& e) {
        throw Error(fmt::format("SNMP collection parameters are not valid JSON: {}", e.what()));
    }
    // Connects before the `try` below: without a usable profile or client the job counts as not
    // probed.
    auto client = co_await build_client(ctx.device_id());
    const auto job_id = ctx.job_id();

    std::optional<std::string> text;
    std::optional<JobIndicatorValue> failed;
    try {
        text = co_await sample(*client, spec, ctx);
    } catch (const std::exception& e) {
        failed = ctx.new_value(std::nullopt, false, fmt::format("SNMP collection failed: {}", e.what()));
    }
    std::vector<JobIndicatorValue> out;
    // The first round of a rate gives an empty list, neither a success nor a failure, so callers
    // must not expect a sample every time.
    if (!failed && !text) {
        spdlog::debug("[snmp] job_id={} 首个计数器样本已缓存，等待下一轮计算速率", job_id);
        co_return out;
    }
    JobIndicatorValue value;
    if (failed) {
        value = std::move(*failed);
    } else {
        // A `try` of its own, so that a broken expression is not reported as an SNMP failure. The
        // expression gets the finished text: with "value * 8", a rate of 50 bytes per second
        // becomes 400 bits.
        try {
            value = ctx.new_value(parser_transform::transform(ctx.transform_expr(), *text), true, std::nullopt);
        } catch (const std::exception& e) {
            value = ctx.new_value(std::nullopt, false,
                                  fmt::format("value transform script failed, fix it and retry: {}", e.what()));
        }
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[snmp] job_id={} success={} value={}", job_id, value.success,
                      value.value ? fmt::format("Some(\"{}\")", *value.value) : "None");
    }
    out.push_back(std::move(value));
    co_return out;
}

// Built-in indicators ---------------------------------------------------------------

const std::string_view CollectorSnmp::kDefaultTemplates = R"tpl([
{"id":"snmp-default-cpu-load","name":"CPU Usage (SNMP)","sort":1,"unit":"%","spec":"{\"op\":\"walk\",\"oids\":[\"1.3.6.1.2.1.25.3.3.1.2\"],\"reduce\":\"avg\"}","transform_expr":"","display_unit":"none"},
{"id":"snmp-default-mem-avail","name":"Memory Available (SNMP)","sort":2,"unit":"","spec":"{\"op\":\"get\",\"oids\":[\"1.3.6.1.4.1.2021.4.6.0\"]}","transform_expr":"value * 1024","display_unit":"bytes"},
{"id":"snmp-default-uptime","name":"Uptime (SNMP)","sort":3,"unit":"","spec":"{\"op\":\"get\",\"oids\":[\"1.3.6.1.2.1.1.3.0\"]}","transform_expr":"value / 100","display_unit":"seconds"},
{"id":"snmp-default-if-in","name":"Traffic In (SNMP)","sort":4,"unit":"","spec":"{\"op\":\"walk\",\"oids\":[\"1.3.6.1.2.1.31.1.1.1.6\"],\"reduce\":\"sum\",\"rate\":true}","transform_expr":"value * 8","display_unit":"bitrate"},
{"id":"snmp-default-if-out","name":"Traffic Out (SNMP)","sort":5,"unit":"","spec":"{\"op\":\"walk\",\"oids\":[\"1.3.6.1.2.1.31.1.1.1.10\"],\"reduce\":\"sum\",\"rate\":true}","transform_expr":"value * 8","display_unit":"bitrate"},
{"id":"snmp-default-tcp-estab","name":"TCP Connections (SNMP)","sort":6,"unit":"","spec":"{\"op\":\"get\",\"oids\":[\"1.3.6.1.2.1.6.9.0\"]}","transform_expr":"","display_unit":"none"}
])tpl";

// Adds only the templates whose id is not stored, so a row that a user has changed is left alone,
// and one that was deleted returns at the next start.
Collector::Task<void> CollectorSnmp::seed_default_indicators() const {
    auto templates = njson::parse(kDefaultTemplates);
    // The missing ones are written in one commit: each commit waits for the disk,
    // and a new data directory needs all of them at its first start.
    std::vector<entity::job_indicator::Model> missing;
    for (const auto& t : templates) {
        const auto id = t.at("id").get<std::string>();
        const auto spec = t.at("spec").get<std::string>();
        try {
            (void)SnmpIndicatorSpec::decode(spec);
        } catch (const std::exception& e) {
            // Thrown before anything is written, since the insert comes after the loop: one bad
            // template stops them all.
            throw Error(fmt::format("built-in SNMP template {} has an invalid spec: {}", id, e.what()));
        }
        if (co_await indicators_->find_by_id(id)) continue;
        entity::job_indicator::Model row;
        row.id = id;
        row.name = t.at("name").get<std::string>();
        row.sort = t.at("sort").get<std::int16_t>();
        row.enabled = true;
        row.protocol = 4;
        IndicatorArg arg{t.at("unit").get<std::string>(), spec, get_arg_template()};
        // The argument is serialized to text and parsed again because the row holds a JSON value.
        row.arg = njson::parse(json::to_text(arg));
        row.is_default = true;
        row.parser_type = 1;
        row.parse_expr = "";
        const auto unit = t.at("display_unit").get<std::string>();
        // "none" is handled here and not looked up by name. An unknown name stops the start
        // instead of being stored as some default.
        if (unit == "none") {
            row.display_unit = 0;
        } else if (auto code = entity::job_indicator::display_unit_from_name(unit)) {
            row.display_unit = static_cast<std::int16_t>(*code);
        } else {
            throw Error(fmt::format("built-in SNMP template {} has an unrecognized display_unit: {}", id, unit));
        }
        row.alert_enabled = false;
        row.alert_ai_on = 0;
        row.alert_rule_op = 1;
        row.alert_threshold = "";
        row.transform_expr = t.at("transform_expr").get<std::string>();
        row.alert_sensitivity = 1;
        missing.push_back(std::move(row));
    }
    // The usual case after the first start: everything is there and no commit is made.
    if (missing.empty()) co_return;
    auto written = co_await indicators_->insert_batch(std::move(missing));
    // Logs the rows the insert returned, because `missing` has been moved from.
    for (const auto& row : written) spdlog::debug("[snmp] 内置指标模板已写入: {}", row.read()->id);
}

VELMORA_COMPONENT(CollectorSnmp, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorSnmp>(app.require<DeviceService>(), app.require<AgentCollector>(),
                                           app.require<ConfigSnmpService>(), app.require<JobIndicatorService>());
});

}  // namespace velmora
