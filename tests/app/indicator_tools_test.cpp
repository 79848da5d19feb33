// The assistant's SNMP probe and indicator tools over real services and
// app.db: real net-snmp agents on loopback, the monitoring services that
// save and schedule indicators, and the approval gate's questions answered
// in the chat's room, as the model reads every outcome.
#include "device_tools_fixture.hpp"

#include "ai/flow/flow_job_discover.hpp"
#include "ai/tools/discover/tool_job_indicator_create.hpp"
#include "ai/tools/discover/tool_job_indicator_draft.hpp"
#include "ai/tools/discover/tool_job_indicator_list.hpp"
#include "ai/tools/discover/tool_job_indicator_update.hpp"
#include "ai/tools/discover/tool_snmp_probe.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_job_discover.hpp"
#include "base/dao/dao_job_discover_item.hpp"
#include "collect/collector/impl/collector_snmp.hpp"
#include "collect/service/service_job_device.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "platform/service/service_config_snmp.hpp"
#include "support/command_rule_rows.hpp"
#include "support/snmpd_peer.hpp"

namespace velmora::test {
namespace indicator_tools_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;

// The prefix the model sees when a tool gives up. Tests append the exact reason, so a changed
// wording in a tool or service shows up here.
const std::string kFailed = "the tool failed: ";

// Holds the five tools as the model would call them, each run on the runtime's threads while the
// test thread plays the user. Ungated calls go through `call`, `call_text` or `probed`; gated ones
// through `answered` or `unasked`, which number the calls so that each question can be found by
// its id. A test sets `ctx` from `open` before its first call.
class IndicatorTools : public DeviceTools {
protected:
    void SetUp() override {
        DeviceTools::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function. Without this
        // check the lines below would go on with a half-built app.
        if (IsSkipped() || HasFatalFailure()) return;
        started<JobDiscoverDao>();
        started<JobDiscoverItemDao>();
        // The alert notices behind the indicator service reach the desktop shell.
        if (!app.get<DesktopShell>()) {
            app.add<DesktopShell>(std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-test", "velmora", "0.1.0"},
                                                               std::vector<std::string>{"velmora"}));
        }
        job_devices = app.require<JobDeviceService>();
        indicators = app.require<JobIndicatorService>();
        snmp_configs = app.require<ConfigSnmpService>();
        auto manager = std::make_shared<ToolManager>();
        // The tool objects are temporaries and what stays is the converted DynamicTool. The
        // optionals let that happen here, once the services exist, and not in the constructor.
        probe.emplace(ToolSnmpProbe(manager, app.require<CollectorSnmp>()).as_kiln_tool(nullptr));
        list.emplace(ToolJobIndicatorList(manager, job_devices).as_kiln_tool(nullptr));
        create.emplace(ToolJobIndicatorCreate(manager, gate, job_devices, indicators).as_kiln_tool(nullptr));
        update.emplace(ToolJobIndicatorUpdate(manager, gate, job_devices, indicators).as_kiln_tool(nullptr));
        // The flow is built from empty parts and no discovery is ever begun on it, so the draft
        // tool has no task to attach its candidates to.
        flow = std::make_shared<FlowJobDiscover>(FlowJobDiscover::Parts{});
        draft.emplace(ToolJobIndicatorDraft(manager, flow, app.require<JobDiscoverService>()).as_kiln_tool(nullptr));
    }

    // Starts the tool and returns at once, so the test can answer a question or change rows while
    // the tool waits. The tool is captured by reference and must outlive the future, which the
    // fixture's members do; context and arguments are copied into the coroutine.
    std::future<std::string> launch(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, std::string args) {
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [&tool, ctx, args]() -> boost::asio::awaitable<std::string> {
                ka::ToolContext tc;
                // The run context travels beside the arguments in the ToolContext and not inside
                // the JSON.
                tc.insert(RunContextRef(ctx));
                auto out = co_await tool.execute(args, tc);
                const auto& c = out.model_content();
                // Only the first content part is returned. No content gives an empty string, and a
                // first part that is not text throws out of the future.
                co_return c.empty() ? std::string() : std::get<kc::Text>(c[0]).text;
            },
            boost::asio::use_future);
    }
    static std::string done(std::future<std::string>& f) {
        // After a minute the caller gets a text that matches no expectation, so a stuck tool fails
        // the test instead of hanging it.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "still running";
        return f.get();
    }
    std::string call(const ka::DynamicTool& tool, const json& args) {
        auto f = launch(tool, ctx, args.dump());
        return done(f);
    }
    // Sends the arguments as written, for input that the JSON helpers would not produce, such as a
    // bare null.
    std::string call_text(const ka::DynamicTool& tool, const std::string& args) {
        auto f = launch(tool, ctx, args);
        return done(f);
    }
    // A refusal is plain text and not JSON. Parsing is told not to throw, so a refusal becomes a
    // discarded value that fails the test's next check.
    json probed(const json& args) { return json::parse(call(*probe, args), nullptr, false); }
    // A gated call with its own call id, its question answered with `code`.
    std::string answered(const ka::DynamicTool& tool, json args, AgentAnswerCode code = AgentAnswerCode::Allow) {
        // Ids run c1, c2, c3 and so on, across `answered` and `unasked` alike. Tests use `calls`
        // to work out the id of the next or the last call and look up its question.
        const std::string id = "c" + std::to_string(++calls);
        args["__internal_call_id"] = id;
        auto f = launch(tool, ctx, args.dump());
        // When no question came up, the tool's own output is put into the result, so the failure
        // message shows what it did instead.
        if (!asked(id)) return "never asked: " + done(f);
        EXPECT_EQ(answer(id, code), "ok");
        return done(f);
    }
    std::string unasked(const ka::DynamicTool& tool, json args) {
        const std::string id = "c" + std::to_string(++calls);
        args["__internal_call_id"] = id;
        auto f = launch(tool, ctx, args.dump());
        // The tool has to finish without any answer being given; one that was waiting for the user
        // would come back as "still running". The check below then makes sure that no question is
        // left open under this id.
        auto out = done(f);
        EXPECT_FALSE(gate->pendings().get(id).has_value());
        return out;
    }

    // A device answered by `agent`, SNMP configured as given.
    std::string snmp_device(const SnmpdPeer& agent, std::int16_t version = 2, std::int16_t timeout = 5,
                            std::int16_t retries = 1, const std::string& host = "127.0.0.1") {
        // The counter keeps device names distinct, so one test can create several devices for the
        // same agent.
        auto id = bare("snmp-" + std::to_string(++devices_made), host);
        auto row = entity::config_snmp::make_default();
        row.device_id = id;
        row.enabled = true;
        row.version = version;
        row.community = SnmpdPeer::kCommunity;
        row.port = agent.port();
        row.timeout_seconds = timeout;
        row.retries = retries;
        run(snmp_configs->insert(std::move(row)));
        return id;
    }
    // A complete, valid indicator with the optional fields left out. `changes` is merged key by
    // key, so it can add a field such as "unit" or replace one such as "protocol". The command "9"
    // later serves as a marker that the stored command was not touched.
    static json item(const std::string& name, json changes = json::object()) {
        json i = {{"name", name},         {"command", "9"},         {"protocol", "tcp"}, {"parser", "exit_code"},
                  {"parse_expr", ""},     {"interval_secs", 120},   {"alert_op", "gt"},  {"alert_threshold", "500"}};
        i.update(changes);
        return i;
    }
    // Finds the monitoring row that belongs to a device; an empty string means the device is not
    // monitored.
    std::string job_device_of(const std::string& device_id) {
        for (const auto& r : run(job_devices->find_all()))
            if (r.read()->device_id == device_id) return r.read()->id;
        return "";
    }
    json listed(const json& args) { return json::parse(call(*list, args), nullptr, false); }

    std::shared_ptr<JobDeviceService> job_devices;
    std::shared_ptr<JobIndicatorService> indicators;
    std::shared_ptr<ConfigSnmpService> snmp_configs;
    std::shared_ptr<FlowJobDiscover> flow;
    std::optional<ka::DynamicTool> probe, list, create, update, draft;
    std::shared_ptr<AiRunContext> ctx;
    int calls = 0, devices_made = 0;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and from a helper
// function the test itself would carry on.
#define REQUIRE_SNMPD(a) \
    if (!(a).started()) GTEST_SKIP() << (a).why()

// Three agents differ only in the sysObjectID they report: the agent's own default, one under
// enterprise number 9, and one outside the enterprises subtree. The expected vendor slice follows
// from that measured value, as nothing in the device row names a maker.
TEST_F(IndicatorTools, SuggestAnswersTheMakersSliceByTheMeasuredSysObjectId) {
    SnmpdPeer netsnmp;
    SnmpdPeer cisco(SnmpdPeer::Options{".1.3.6.1.4.1.9.1.1", 0});
    SnmpdPeer outside(SnmpdPeer::Options{".1.3.6.1.2.1.99", 0});
    REQUIRE_SNMPD(netsnmp);
    REQUIRE_SNMPD(cisco);
    REQUIRE_SNMPD(outside);
    ctx = open();

    // The blanks around the id are trimmed, and the malformed OID "x" does no harm because this
    // operation does not use `oids`.
    const auto own = probed({{"device_id", " " + snmp_device(netsnmp) + " "}, {"op", "suggest"}, {"oids", {"x"}}});
    ASSERT_TRUE(own.is_object()) << own;
    EXPECT_EQ(own["op"], "suggest");
    EXPECT_EQ(own["vendor"], "Net-SNMP Agent");
    // These counts, like the seven Cisco candidates below, mirror the indicator catalogue and have
    // to be adjusted when entries are added or removed.
    EXPECT_EQ(own["vendor_indicators"].size(), 18u);
    EXPECT_EQ(own["generic_indicators"].size(), 2u);
    EXPECT_TRUE(own["sys_descr"].is_string());
    EXPECT_EQ(own["sys_object_id"].get<std::string>().rfind("1.3.6.1.4.1.8072.", 0), 0u) << own;
    EXPECT_FALSE(own.contains("rows"));
    EXPECT_FALSE(own.contains("truncated"));
    // Keys in the record's order.
    std::vector<std::string> keys;
    for (auto it = own.begin(); it != own.end(); ++it) keys.push_back(it.key());
    // Order can only be checked on the raw text, since a parsed nlohmann::json object sorts its
    // keys by name.
    const auto text = call(*probe, {{"device_id", snmp_device(netsnmp)}, {"op", "suggest"}});
    EXPECT_LT(text.find("\"sys_descr\""), text.find("\"vendor\""));
    EXPECT_LT(text.find("\"vendor_indicators\""), text.find("\"generic_indicators\""));
    EXPECT_EQ(text.rfind("{\"device_id\":", 0), 0u);

    const auto c = probed({{"device_id", snmp_device(cisco)}, {"op", "suggest"}});
    EXPECT_EQ(c["vendor"], "Cisco");
    // The agent was configured with a leading dot, and the tool reports the OID without it.
    EXPECT_EQ(c["sys_object_id"], "1.3.6.1.4.1.9.1.1");
    ASSERT_EQ(c["vendor_indicators"].size(), 2u);
    EXPECT_EQ(c["vendor_indicators"][0]["candidates"].size() + c["vendor_indicators"][1]["candidates"].size(), 7u);

    const auto o = probed({{"device_id", snmp_device(outside)}, {"op", "suggest"}});
    // For an unknown maker the vendor fields are left out entirely instead of being null or empty,
    // while the generic indicators are still offered.
    EXPECT_FALSE(o.contains("vendor"));
    EXPECT_FALSE(o.contains("vendor_indicators"));
    EXPECT_EQ(o["generic_indicators"].size(), 2u);
    EXPECT_EQ(o["sys_object_id"], "1.3.6.1.2.1.99");
}

TEST_F(IndicatorTools, GetAndWalkReportTheAgentsRowsWithinTheLimit) {
    // The agent serves a table of 50 rows, the size that the limits below are chosen around.
    SnmpdPeer agent(SnmpdPeer::Options{"", 50});
    REQUIRE_SNMPD(agent);
    ctx = open();
    const auto id = snmp_device(agent);
    const std::string table = std::string(SnmpdPeer::kPassRoot) + ".3";

    // A get answers one row per requested OID, in the order asked. An OID that does not exist
    // still has its row, with the SNMP exception name as both type and value, so the model can see
    // which one failed.
    const auto got = probed({{"device_id", id}, {"op", "get"}, {"oids", {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.77"}}});
    ASSERT_EQ(got["rows"].size(), 2u) << got;
    EXPECT_EQ(got["rows"][0]["oid"], "1.3.6.1.2.1.1.5.0");
    EXPECT_EQ(got["rows"][0]["value_type"], "STRING");
    const std::string missing = got["rows"][1]["value_type"];
    // Either exception is accepted, as which of the two comes back is up to the agent.
    EXPECT_TRUE(missing == "noSuchObject" || missing == "noSuchInstance") << got;
    EXPECT_EQ(got["rows"][1]["value"], missing);
    EXPECT_FALSE(got.contains("truncated"));

    struct Case {
        json max_rows;
        std::size_t rows;
        bool truncated;
    };
    // null leaves `max_rows` out, and the default of 50 applies. The table has exactly 50 rows and
    // the result is still marked truncated, so the mark means that the limit was reached, not that
    // more rows exist. With 201 the same 50 rows come back unmarked, and 0 is raised to 1.
    for (const Case& c : {Case{nullptr, 50, true}, Case{0, 1, true}, Case{49, 49, true}, Case{201, 50, false}}) {
        json args = {{"device_id", id}, {"op", "walk"}, {"oids", {table}}};
        if (!c.max_rows.is_null()) args["max_rows"] = c.max_rows;
        const auto walked = probed(args);
        ASSERT_EQ(walked["rows"].size(), c.rows) << c.max_rows << walked;
        EXPECT_EQ(walked.value("truncated", false), c.truncated) << c.max_rows;
        EXPECT_EQ(walked["rows"][0]["oid"], table + ".1.0");
        EXPECT_EQ(walked["rows"][0]["value_type"], "INTEGER");
        // Row n of the table holds the value n, so the last row's value must equal the row count:
        // with a limit of 49, index 48 holds "49". This catches skipped and repeated rows.
        EXPECT_EQ(walked["rows"][c.rows - 1]["value"], std::to_string(c.rows));
    }
    // A walk of a single instance returns nothing but the device and operation.
    EXPECT_EQ(call(*probe, {{"device_id", id}, {"op", "walk"}, {"oids", {"1.3.6.1.2.1.1.5.0"}}}),
              R"({"device_id":")" + id + R"(","op":"walk"})");

    // On SNMPv1 the same walk stops at the subtree's end.
    const auto v1 = probed({{"device_id", snmp_device(agent, 1)}, {"op", "walk"}, {"oids", {table}}, {"max_rows", 200}});
    // The limit of 200 lies well above the 50 rows, so it is the end of the subtree that stops
    // this walk.
    EXPECT_EQ(v1["rows"].size(), 50u) << v1;
    EXPECT_FALSE(v1.contains("truncated"));
}

TEST_F(IndicatorTools, ProbeRefusalsReachTheModelAndChangeNothing) {
    SnmpdPeer agent;
    REQUIRE_SNMPD(agent);
    ctx = open();
    const auto id = snmp_device(agent);
    const auto plain = bare("no-snmp");
    const auto v3 = snmp_device(agent, 3);
    // A host made of blanks counts as no host at all.
    const auto unnamed = snmp_device(agent, 2, 5, 1, "  ");
    const auto disabled = snmp_device(agent);
    // Edits a copy of the saved configuration and writes it back, so this device differs from the
    // working one in its enabled flag alone.
    auto off = snmp_configs->get_by_device_id(disabled)->get();
    off.enabled = false;
    run(snmp_configs->update(off));

    struct Case {
        std::string args;
        std::string text;
    };
    // The cases also fix the order of the checks. "GET" without OIDs is told about the missing
    // OIDs, and only with OIDs is it told that the operation is unknown, which also shows that
    // names are case-sensitive. The version 3 device is given a valid OID so that the call gets as
    // far as the version check.
    const std::vector<Case> cases = {
        {R"({"device_id":"   ","op":"get"})", kFailed + "device_id must not be empty"},
        {json{{"device_id", "nope"}, {"op", "get"}}.dump(), kFailed + "device not found, it may have been deleted"},
        {json{{"device_id", plain}, {"op", "get"}}.dump(),
         kFailed + "device has no SNMP config; enable SNMP on the device edit page"},
        {json{{"device_id", unnamed}, {"op", "get"}}.dump(), kFailed + "device has no IP or hostname configured"},
        {json{{"device_id", disabled}, {"op", "get"}}.dump(),
         kFailed + "SNMP is not enabled on this device; enable it and set the community on the device edit page"},
        {json{{"device_id", v3}, {"op", "get"}, {"oids", {"1.3.6.1.2.1.1.5.0"}}}.dump(),
         kFailed + "operation not supported by protocol version: unsupported SNMP version: 3"},
        {json{{"device_id", id}, {"op", "GET"}}.dump(), kFailed + "oids must not be empty"},
        {json{{"device_id", id}, {"op", "GET"}, {"oids", {"1.3.6"}}}.dump(),
         kFailed + "unrecognized operation op=\"GET\"; supported: get/walk/suggest"},
        {json{{"device_id", id}, {"op", "get"}, {"oids", {"1.3.6", "1.x"}}}.dump(), kFailed + "invalid OID format: 1.x"},
        {json{{"device_id", id}, {"op", "walk"}, {"oids", {"1.3.6", "1.3.7"}}}.dump(),
         kFailed + "walk accepts only one root OID, got 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(call_text(*probe, c.args), c.text) << c.args;

    // Arguments that do not fit the expected shape (null, a negative `max_rows`, a missing
    // `device_id`) fail before the tool runs and carry a prefix of their own. Only the prefix is
    // compared, because the rest is the parser's wording.
    for (const std::string args : {std::string("null"), std::string(R"({"device_id":"a","op":"get","max_rows":-1})"),
                                   std::string(R"({"op":"get"})")}) {
        const auto text = call_text(*probe, args);
        EXPECT_EQ(text.rfind("failed to parse tool arguments: ", 0), 0u) << args << " -> " << text;
    }

    // An agent that stopped answering (its port still bound), with a zero
    // time-out and negative retries: one second, no retry.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at zero, so the system picks a free one, and `getsockname` reads it back
    // into the same structure for the configuration below. As the socket stays open but is never
    // read, requests vanish silently instead of being refused as an unreachable port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const auto stopped_id = bare("stopped");
    auto row = entity::config_snmp::make_default();
    row.device_id = stopped_id;
    row.enabled = true;
    row.version = 2;
    row.community = SnmpdPeer::kCommunity;
    row.port = ntohs(a.sin_port);
    // Both values are out of range on purpose: the time-out is raised to one second, and the
    // negative retry count becomes none.
    row.timeout_seconds = 0;
    row.retries = -1;
    run(snmp_configs->insert(std::move(row)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(*probe, {{"device_id", stopped_id}, {"op", "get"}, {"oids", {"1.3.6.1.2.1.1.5.0"}}}),
              kFailed + "SNMP get failed: request timed out");
    // The bound is 900 ms and not a full second, to leave room for timer rounding. It proves that
    // the zero time-out was not taken literally.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << "at least the second";
    EXPECT_EQ(call(*probe, {{"device_id", stopped_id}, {"op", "suggest"}}),
              kFailed + "SNMP system info probe failed: request timed out");
    ::close(silent);
}

// Follows one batch through refusal, approval and a second approval, and reads the tables after
// each step. The interval is kept on the link between job device and indicator, while everything
// else about the indicator is in its own row.
TEST_F(IndicatorTools, CreateAsksThenMonitorsTheDeviceAndCollectsWithAlertingOff) {
    ctx = open();
    const auto dev = bare("web");
    // N1 carries optional fields and an interval that is kept as given; N2 uses another protocol
    // and an interval below the minimum.
    const json two = {item("N1", {{"unit", "ms"}, {"display_unit", "millis"}, {"range_min", 0}}),
                      item("N2", {{"interval_secs", 10}, {"protocol", "icmp"}, {"command", "3"}})};

    // Refused: nothing stored.
    EXPECT_EQ(answered(*create, {{"device_id", dev}, {"items", two}}, AgentAnswerCode::Reject),
              "tool denied: user rejected this operation");
    // The refusal must come before the job device is created, not only before the indicators.
    EXPECT_EQ(count("job_device"), "0");
    EXPECT_EQ(count("job_indicator"), "0");

    // The id that the next `answered` call will use, worked out beforehand because that helper
    // keeps it to itself.
    const std::string id = "c" + std::to_string(calls + 1);
    const auto text = answered(*create, {{"device_id", "  " + dev + "  "}, {"items", two}});
    ASSERT_EQ(text.rfind("已为设备 " + dev + " 新增 2 条指标并开始采集：N1（indicator_id=", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("）。告警默认关闭，需要的话让用户在界面上开。")) << text;
    EXPECT_NE(text.find("）、N2（indicator_id="), std::string::npos) << text;
    // The gate's record: the trimmed device, the items as given, no call id.
    const auto asked = questions(id);
    ASSERT_EQ(asked.size(), 1u);
    const auto& record = asked[0]["args"];
    EXPECT_EQ(record["device_id"], dev);
    EXPECT_EQ(record["__internal_call_id"], nullptr);
    // N1 was given with 11 keys and is recorded with 13: fields that were left out, such as
    // `transform_expr`, appear as null, so the record shows the full shape of an item.
    EXPECT_EQ(record["items"][0].size(), 13u) << record;
    EXPECT_EQ(record["items"][0]["transform_expr"], nullptr);

    const auto jd = job_device_of(dev);
    ASSERT_FALSE(jd.empty());
    EXPECT_EQ(count("job_device", "device_id = '" + dev + "' AND enabled = 1"), "1");
    // The items do name an alert operator and threshold, yet alerting starts switched off; the
    // reply tells the user to turn it on in the interface.
    EXPECT_EQ(count("job_indicator", "enabled = 1 AND alert_enabled = 0 AND is_default = 0 AND alert_ai_on = 0"), "2");
    // Names from the call are stored as numbers: "tcp" becomes 6 and "millis" becomes 3. The unit
    // has no column in this check and is read from the `arg` JSON, where the template's argType
    // also depends on the protocol: 1 for tcp here and 2 for icmp below.
    EXPECT_EQ(count("job_indicator", "name = 'N1' AND protocol = 6 AND display_unit = 3 AND range_min = 0 AND "
                                     "json_extract(arg, '$.template.argType') = 1 AND json_extract(arg, '$.unit') = 'ms'"),
              "1");
    EXPECT_EQ(count("job_indicator", "name = 'N2' AND protocol = 3 AND json_extract(arg, '$.template.argType') = 2"), "1");
    // N1 keeps its 120 seconds, while the 10 seconds asked for N2 are raised to 60.
    EXPECT_EQ(count("job_device_2_indicator", "job_device_id = '" + jd + "' AND interval_secs = 120"), "1");
    EXPECT_EQ(count("job_device_2_indicator", "job_device_id = '" + jd + "' AND interval_secs = 60"), "1");

    // Again: the job device is reused.
    EXPECT_EQ(answered(*create, {{"device_id", dev}, {"items", {item("N3")}}}).rfind("已为设备 " + dev + " 新增 1 条", 0), 0u);
    EXPECT_EQ(count("job_device"), "1");
    // Two links from the first batch and one from the second, all on the same job device.
    EXPECT_EQ(count("job_device_2_indicator", "job_device_id = '" + jd + "'"), "3");
}

TEST_F(IndicatorTools, CreateRefusesBadItemsUnaskedAndKeepsWhatSavedBeforeAFailingOne) {
    ctx = open();
    const auto dev = bare("db");
    struct Case {
        json args;
        std::string text;
    };
    // The whole batch is checked before the user is asked, so one bad parser in the second item
    // turns down the first as well. Names are matched exactly, which is why "SSH" is unknown, and
    // "none" is no valid display unit here, although an update accepts it.
    const std::vector<Case> cases = {
        {{{"device_id", "  "}, {"items", {item("a")}}}, kFailed + "device_id must not be empty"},
        {{{"device_id", dev}, {"items", json::array()}}, kFailed + "this batch has no indicators to add; submit at least one"},
        {{{"device_id", dev}, {"items", {item("a"), item("b", {{"parser", "xpath"}})}}}, kFailed + "unknown parser type: xpath"},
        {{{"device_id", dev}, {"items", {item("a", {{"display_unit", "none"}})}}}, kFailed + "unknown display unit: none"},
        {{{"device_id", dev}, {"items", {item("a", {{"protocol", "SSH"}})}}}, kFailed + "unknown collection protocol: SSH"},
    };
    for (const auto& c : cases) EXPECT_EQ(unasked(*create, c.args), c.text) << c.args;
    // Without a call id the gate could not tie an answer to this call, so the tool refuses.
    EXPECT_EQ(call(*create, {{"device_id", dev}, {"items", {item("a")}}}),
              kFailed + "internal_call_id of the tool call is missing");
    EXPECT_EQ(count("job_device"), "0");

    // Unknown device: told only after the user allowed the call.
    EXPECT_EQ(answered(*create, {{"device_id", "ghost"}, {"items", {item("a")}}}),
              kFailed + "device ghost does not exist and cannot be added to inspection");

    // N2's expression is incomplete and is only found out when the item is saved, after the user
    // has agreed. Items are saved one at a time and nothing is rolled back: N1 stays, N2 fails and
    // N3 is not tried. The job device created for the batch stays too.
    const json three = {item("N1"), item("N2", {{"transform_expr", "value +"}}), item("N3")};
    EXPECT_EQ(answered(*create, {{"device_id", dev}, {"items", three}}),
              kFailed + "failed to save indicator \"N2\": code=40049 message=");
    EXPECT_EQ(count("job_indicator", "name = 'N1'"), "1");
    EXPECT_EQ(count("job_indicator", "name IN ('N2', 'N3')"), "0");
    EXPECT_EQ(count("job_device", "device_id = '" + dev + "'"), "1");
}

TEST_F(IndicatorTools, ListPagesTheDevicesIndicatorsAndFailsOnABrokenOne) {
    ctx = open();
    const auto dev = bare("app");
    // A device that was never monitored is no error; it gives an empty page with the default limit
    // and both flags false.
    EXPECT_EQ(call(*list, {{"device_id", " " + dev + " "}}),
              R"({"device_id":")" + dev +
                  R"(","in_monitor":false,"monitor_enabled":false,"total":0,"offset":0,"limit":8,"indicators":[]})");
    EXPECT_EQ(call(*list, {{"device_id", " "}}), kFailed + "device_id must not be empty");

    json items = json::array();
    for (int i = 0; i < 12; ++i) items.push_back(item("disk " + std::to_string(100 + i)));
    // Takes the place of "disk 103", so the device ends up with eleven disks, numbered 100 to 111
    // without 103, and one CPU indicator.
    items[3] = item("CPU load", {{"unit", " "}, {"transform_expr", "value * 2"}, {"display_unit", "count"}, {"range_max", 100}});
    ASSERT_EQ(answered(*create, {{"device_id", dev}, {"items", items}}).rfind("已为设备", 0), 0u);

    const auto first = listed({{"device_id", dev}});
    EXPECT_EQ(first["in_monitor"], true);
    EXPECT_EQ(first["monitor_enabled"], true);
    EXPECT_EQ(first["total"], 12);
    ASSERT_EQ(first["indicators"].size(), 8u);
    // It was created fourth but comes first, so the list does not follow the order of creation.
    EXPECT_EQ(first["indicators"][0]["name"], "CPU load") << "by sort, then name";
    EXPECT_EQ(first["indicators"][1]["name"], "disk 100");
    const auto& cpu = first["indicators"][0];
    EXPECT_FALSE(cpu.contains("unit")) << "a blank unit is left out";
    EXPECT_EQ(cpu["display_unit"], "count");
    EXPECT_EQ(cpu["transform_expr"], "value * 2");
    EXPECT_EQ(cpu["range_max"], 100.0);
    EXPECT_EQ(cpu["protocol"], "tcp");
    EXPECT_EQ(cpu["command"], "9");
    EXPECT_EQ(cpu["interval_secs"], 120);
    // Optional values that were never set are left out of the entry, so the model does not read a
    // null or zero as a setting.
    EXPECT_FALSE(first["indicators"][1].contains("display_unit"));
    EXPECT_FALSE(first["indicators"][1].contains("transform_expr"));
    EXPECT_FALSE(first["indicators"][1].contains("range_min"));

    struct Page {
        json args;
        std::uint64_t total, offset, limit;
        std::size_t shown;
    };
    // Limits are forced into 1 to 20, so 0 becomes 1 and 50 becomes 20. An offset past the end
    // gives an empty page that still reports the true total. "DISK 10" ignores case and matches
    // 100 to 109 without 103, nine in all; from offset 8 one is left. A keyword of blanks does not
    // filter.
    for (const Page& p : {Page{{{"limit", 0}}, 12, 0, 1, 1}, Page{{{"limit", 50}}, 12, 0, 20, 12},
                          Page{{{"offset", 100}}, 12, 100, 8, 0}, Page{{{"keyword", "cpu"}}, 1, 0, 8, 1},
                          Page{{{"keyword", "DISK 10"}, {"offset", 8}}, 9, 8, 8, 1},
                          Page{{{"keyword", "   "}}, 12, 0, 8, 8}}) {
        json args = p.args;
        args["device_id"] = dev;
        const auto page = listed(args);
        EXPECT_EQ(page["total"], p.total) << args;
        EXPECT_EQ(page["offset"], p.offset) << args;
        EXPECT_EQ(page["limit"], p.limit) << args;
        EXPECT_EQ(page["indicators"].size(), p.shown) << args;
    }

    // An indicator row gone from under its link fails every listing, filtered or not.
    const std::string gone = RawDb(file).one("SELECT id FROM job_indicator WHERE name = 'disk 105'");
    // Deletes the definition alone and leaves its link behind. The keyword below does not match
    // "disk 105", yet the call fails, so definitions are resolved before the filter is applied.
    run(indicators->get_dao()->delete_by_id(gone));
    EXPECT_EQ(call(*list, {{"device_id", dev}, {"keyword", "cpu"}}), kFailed + "definition of indicator " + gone + " is missing");
}

// The question is put first and the row is read for patching only after the answer, so the patch
// lands on what is stored at that moment. Fields missing from the call keep their value, and ids
// that cannot be resolved are refused without asking.
TEST_F(IndicatorTools, UpdatePatchesAfterTheQuestionOnTheRowAsItStandsThen) {
    ctx = open();
    const auto dev = bare("cache");
    ASSERT_EQ(answered(*create, {{"device_id", dev}, {"items", {item("hits", {{"display_unit", "count"}})}}}).rfind("已为设备", 0), 0u);
    const std::string id = RawDb(file).one("SELECT id FROM job_indicator WHERE name = 'hits'");
    // Stored as an older editor left it: its own template.
    RawDb(file).exec("UPDATE job_indicator SET arg = json_set(arg, '$.template.argType', 9, '$.template.id', 'tpl') WHERE id = '" + id + "'");
    // The statement above went straight to the database file; reloading the DAO lets the service
    // see the changed row.
    run(indicators->get_dao()->load());

    // A call that names no field still succeeds and saves. It resets the template's argType from 9
    // to 1 but keeps the template id, the display unit and the 120 seconds.
    EXPECT_EQ(answered(*update, {{"device_id", " " + dev}, {"indicator_id", id + " "}}),
              "已修改设备 " + dev + " 上的指标「hits」（indicator_id=" + id + "），采集周期 120 秒，改动已生效。");
    EXPECT_EQ(count("job_indicator", "id = '" + id + "' AND display_unit = 5 AND json_extract(arg, '$.template.argType') = 1 "
                                     "AND json_extract(arg, '$.template.id') = 'tpl'"),
              "1");
    const auto record = questions("c" + std::to_string(calls))[0]["args"];
    // Like the record of a create, this one lists fields that were not given; the call itself had
    // only three keys. The device id keeps its leading blank here, whereas create records it
    // trimmed.
    EXPECT_EQ(record.size(), 18u) << record;
    EXPECT_EQ(record["device_id"], " " + dev) << "as received";
    EXPECT_EQ(record["__internal_call_id"], nullptr);

    // In an update "none" clears the display unit to 0, and the interval is raised to the same
    // minimum of 60 seconds as on creation.
    EXPECT_EQ(answered(*update, {{"device_id", dev}, {"indicator_id", id}, {"display_unit", "none"}, {"interval_secs", 10}}),
              "已修改设备 " + dev + " 上的指标「hits」（indicator_id=" + id + "），采集周期 60 秒，改动已生效。");
    EXPECT_EQ(count("job_indicator", "id = '" + id + "' AND display_unit = 0"), "1");

    // A rename saved while the question is open survives the patch.
    const std::string call_id = "c" + std::to_string(++calls);
    auto pending = launch(*update, ctx, json{{"device_id", dev}, {"indicator_id", id}, {"alert_threshold", "7"},
                                             {"__internal_call_id", call_id}}.dump());
    // Waiting for the question makes sure that the tool has reached the gate before the rename is
    // saved; otherwise the test would prove nothing about a row read too early.
    ASSERT_TRUE(asked(call_id));
    auto row = run(indicators->find_by_id(id))->get();
    row.name = "hits renamed";
    run(indicators->update(row));
    ASSERT_EQ(answer(call_id, AgentAnswerCode::Allow), "ok");
    // The reply names the indicator as it is after the patch, so the new name shows that the row
    // was read again.
    EXPECT_NE(done(pending).find("「hits renamed」"), std::string::npos);
    EXPECT_EQ(count("job_indicator", "id = '" + id + "' AND name = 'hits renamed' AND alert_threshold = '7'"), "1");

    struct Case {
        json args;
        std::string text;
    };
    const auto other = bare("other");
    // Unlike create, which reports an unknown device only after the user has agreed, update checks
    // that the device is monitored and owns the indicator before it asks.
    const std::vector<Case> cases = {
        {{{"device_id", other}, {"indicator_id", id}},
         kFailed + "device " + other + " is not in inspection yet and has no indicators to modify"},
        {{{"device_id", dev}, {"indicator_id", "nope"}},
         kFailed + "device " + dev + " has no indicator with indicator_id=nope; check with job_indicator_list first"},
        {{{"device_id", dev}, {"indicator_id", id}, {"parser", "xpath"}, {"alert_op", "ge"}}, kFailed + "unknown parser type: xpath"},
        {{{"device_id", dev}, {"indicator_id", " "}}, kFailed + "indicator_id must not be empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(unasked(*update, c.args), c.text) << c.args;
    EXPECT_EQ(answered(*update, {{"device_id", dev}, {"indicator_id", id}, {"name", "x"}}, AgentAnswerCode::Reject),
              "tool denied: user rejected this operation");
    // A new command is judged as a command on the device: a forbidding rule refuses unasked.
    store_rule(*rules, R"(["rm"])", 3, 1);
    // The call ends on the rule alone and no question is raised, so the user cannot allow it by
    // answering.
    const auto forbidden = unasked(*update, {{"device_id", dev}, {"indicator_id", id}, {"command", "rm -rf /var/tmp/x"}});
    EXPECT_EQ(forbidden.rfind("tool denied: forbidden by command rule: ", 0), 0u) << forbidden;
    // The stored command is still the "9" that `item` supplied, and the name is neither "x" nor
    // the old one. Neither the rejected call nor the forbidden one wrote anything.
    EXPECT_EQ(count("job_indicator", "id = '" + id + "' AND json_extract(arg, '$.value') = '9'"), "1");
    EXPECT_EQ(count("job_indicator", "id = '" + id + "' AND name = 'hits renamed'"), "1");
}

TEST_F(IndicatorTools, DraftOutsideADiscoveryStoresNothing) {
    ctx = open();
    // A valid batch and an empty one get the same answer, so the check for a running discovery
    // comes before any look at the items.
    EXPECT_EQ(call(*draft, {{"items", {item("N1")}}}),
              kFailed + "not in an indicator discovery task; candidate indicators cannot be submitted");
    EXPECT_EQ(call(*draft, {{"items", json::array()}}),
              kFailed + "not in an indicator discovery task; candidate indicators cannot be submitted");
    EXPECT_EQ(count("job_discover_item"), "0");
}

}  // namespace
}  // namespace velmora::test
