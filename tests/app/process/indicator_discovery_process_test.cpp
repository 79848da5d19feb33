// Indicator discoveries through the real program: the start, cancel, accept,
// candidate and delete routes, the discovery agent run against the scripted
// model peer with its prompt, tools and slots, the end written back into the
// row and the device's profile, and the change events at the socket.
#include <nlohmann/json.hpp>

#include <csignal>

#include "agent_process.hpp"
#include "collect/tcp_peer.hpp"
#include "remote/sshd_fixture.hpp"
#include "support/snmpd_peer.hpp"

namespace velmora::test {
namespace indicator_discovery_process_test {

using boost::beast::http::verb;
using nlohmann::json;

// Drives indicator discoveries from start to end against a scripted model peer and checks what the
// program stored, sent and logged. A test launches the program, makes a monitored device, scripts
// the model's answers and then starts the run that will use them. DiscoveryRuns holds these steps
// and keeps the process, the socket client and the model's id for the later calls. A run goes on
// in the background after its start has answered, so the tests poll the routes for its end. The
// text here picks out the discovery agent's scripts and recorded requests at the peer.
constexpr const char* kDiscoverKey = "你是Velmora指标探索助手";

// Keeps the whole envelope and judges nothing, so refusals can be compared by code; data_of would
// count them as failures. A body that is not JSON gives a discarded value instead of an exception.
json envelope_of(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

// A complete candidate by default, with single top-level fields replaced by `changes`:
// candidate("B3", {{"alert_op", "ge"}}) differs from a good one in its operator alone.
json candidate(const std::string& name, json changes = json::object()) {
    json i = {{"name", name},       {"command", "22"},      {"protocol", "tcp"}, {"parser", "exit_code"},
              {"parse_expr", ""},   {"interval_secs", 300}, {"alert_op", "gt"},  {"alert_threshold", "800"},
              {"sample_value", "3"}, {"reason", "why " + name}};
    i.update(changes);
    return i;
}

class DiscoveryRuns : public AgentProcess {
protected:
    // For tests content with the parallelism the program starts with. The socket must be connected
    // before a discovery starts, or its first change events would be missed. The ASSERTs leave
    // just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start_once() {
        keyed({streamed_answer({"Hel", "lo"})});
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        add_provide();
        client = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "no socket";
    }
    // With the parallelism stored before the program starts (the slots are fixed then).
    // `more_sql` runs on the database with the parallelism.
    void start_with_parallelism(int parallelism, const std::string& more_sql = "") {
        // Two launches: the first creates the database and takes the model's row over its route,
        // the second starts with the edited config row.
        keyed({streamed_answer({"Hel", "lo"})});
        auto& first = launch();
        ASSERT_TRUE(ready(first)) << first.output();
        add_provide();
        first.signal(SIGTERM);
        // Checks that the program has exited, whatever its exit status, so that it no longer holds
        // the database when the SQL below changes it.
        ASSERT_TRUE(first.wait(15s)) << first.output();
        RawDb(DataConnFactory::db_file(data))
            .exec("UPDATE config SET job_discover_parallelism = " + std::to_string(parallelism) +
                  ", job_discover_ai_provide_id = '" + provide + "'");
        if (!more_sql.empty()) RawDb(DataConnFactory::db_file(data)).exec(more_sql);
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        client = std::make_unique<NodeClient>(18790);
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "no socket";
    }
    // Points the model's address at the scripted peer and keeps the new row's id in `provide`,
    // which the config and the checks use later.
    void add_provide() {
        json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = data_of(http_call(verb::post, "/ai_provide/insert", row.dump()))["id"];
    }
    void use_discover_model(const std::string& id) {
        // The route takes both settings together, so the parallelism of 3 is stored with every
        // change of model. A blank id leaves no model chosen, and starts are then refused with
        // 40054.
        data_of(http_call(verb::post, "/config/save_job_discover", json{{"parallelism", 3}, {"aiProvideId", id}}.dump()));
    }

    // The device routes take the first id and the discovery routes the second; mixing them up
    // names a row that is not there.
    struct Monitored {
        std::string device_id, job_device_id;
    };
    // A monitored device: SSH on `ssh_port` (its login settings merged from
    // `ssh_login`), Telnet on 0, SNMP on the agent when given.
    Monitored monitored(const std::string& name, const SnmpdPeer* agent, std::uint16_t ssh_port = 22, int os_type = 102,
                        const json& ssh_login = json::object()) {
        Monitored m;
        json device = {{"id", ""}, {"name", name}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", os_type}, {"updated_at", 0}};
        m.device_id = data_of(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()))["device"]["id"];
        // Reads the configs back after the save and edits that copy, so the settings not named
        // here return to the program as it gave them.
        auto full = data_of(http_call(verb::get, "/device/" + m.device_id + "/with_config"));
        // A port of 0 means the protocol is not configured: with SSH and Telnet both at 0 and no
        // SNMP agent, the prompt says the device has no protocol at all.
        full["config_ssh"]["base"]["port"] = ssh_port;
        full["config_ssh"]["base"].update(ssh_login);
        full["config_telnet"]["base"]["port"] = 0;
        if (agent) {
            full["config_snmp"]["enabled"] = true;
            full["config_snmp"]["community"] = SnmpdPeer::kCommunity;
            full["config_snmp"]["port"] = agent->port();
            full["config_snmp"]["version"] = 2;
        }
        data_of(http_call(verb::post, "/device/update_with_config", full.dump()));
        // The job device's id is looked up by its device afterwards. Without a match job_device_id
        // stays empty.
        data_of(http_call(verb::post, "/job_device/save_batch", json::array({m.device_id}).dump()));
        for (const auto& jd : get("/job_device/select_all"))
            if (jd["device_id"] == m.device_id) m.job_device_id = jd["id"];
        return m;
    }
    // Returned raw because callers need both readings: data_of for a start that must succeed,
    // envelope_of for one that must be refused.
    HttpAnswer start_discover(const std::string& job_device_id) {
        return http_call(verb::post, "/job_discover/start/" + job_device_id);
    }
    // Null once the row has been deleted, as the deletion checks rely on.
    json discovery(const std::string& id) { return get("/job_discover/select/" + id); }
    bool wait_status(const std::string& id, int status, std::chrono::milliseconds limit = 60s) {
        // Matches one exact status: 1 is waiting, 2 exploring, 3 finished, 4 failed, 5 cancelled.
        // A status that passes between two polls is missed, so wait for 2 just when the script
        // keeps the run there. The row must exist, since value() throws on null.
        return eventually([&] { return discovery(id).value("status", 0) == status; }, limit);
    }
    // Counts all the events for this discovery that the socket has received so far, so a later
    // step is checked against a count taken before it. Both the session id and the payload must
    // carry the id.
    std::size_t discover_events(const std::string& id) {
        std::size_t n = 0;
        for (const auto& l : client->lines()) {
            if (!l.contains("msg") || l["msg"]["type"] != 92) continue;
            if (l["msg"]["session_id"] == id && l["msg"]["payload"] == id) ++n;
        }
        return n;
    }
    std::vector<ModelPeer::Request> discover_requests() { return peer.requests_for(kDiscoverKey); }
    // The newline after the name ends the match, so "a1" would not also find a device "a10".
    // Requests of earlier runs for the same device stay in the list, oldest first.
    std::vector<ModelPeer::Request> discover_requests_for(const std::string& name) {
        std::vector<ModelPeer::Request> out;
        for (auto& r : discover_requests())
            if (ModelPeer::user_text_of(r.body).find("名称：" + name + "\n") != std::string::npos) out.push_back(r);
        return out;
    }
    json get(const std::string& path) { return data_of(http_call(verb::get, path)); }
    json post(const std::string& path, const json& body) { return envelope_of(http_call(verb::post, path, body.dump())); }
};

// The full path of a successful run: tool calls good and bad, the summary, adoption of the
// candidates, a second run that builds on the first, and deletion.
TEST_F(DiscoveryRuns, ARunExploresHandsInCandidatesAndItsSummaryBecomesTheProfile) {
    SnmpdPeer agent;
    // Checked before the program is launched, so a machine without a working SNMP agent skips the
    // test early.
    if (!agent.started()) GTEST_SKIP() << agent.why();
    TcpPeer listener(TcpPeer::Kind::Accepting);
    ASSERT_NO_FATAL_FAILURE(start_once());
    // The spaces are deliberate: the discovery row must carry the bare id, as checked further
    // down.
    use_discover_model("  " + provide + "  ");
    const auto dev = monitored("core-sw1", &agent);
    const std::string port = std::to_string(listener.port());

    // Five answers make five requests: a probe, an empty batch, a batch with one bad operator, a
    // good batch and the summary. The first four call tools, so the model is asked again after
    // each; the fifth is plain text and ends the run.
    peer.script_for(kDiscoverKey,
                    {tool_call_answer("snmp_probe", {{"device_id", dev.device_id}, {"op", "suggest"}}, "call_probe"),
                     tool_call_answer("job_indicator_draft", {{"items", json::array()}}, "call_empty"),
                     tool_call_answer("job_indicator_draft",
                                      {{"items", {candidate("B1"), candidate("B2"), candidate("B3", {{"alert_op", "ge"}})}}},
                                      "call_bad"),
                     tool_call_answer("job_indicator_draft",
                                      {{"items", {candidate("N1", {{"command", port}}),
                                                  candidate("N2", {{"protocol", "icmp"}, {"command", "3"},
                                                                   {"display_unit", "none"}, {"interval_secs", 120}})}}},
                                      "call_draft"),
                     streamed_answer({"  总结  "})});
    auto started = start_discover(dev.job_device_id);
    const auto row = data_of(started);
    ASSERT_TRUE(row.is_object()) << started.body;
    const std::string id = row["id"], chat = row["chat_id"];
    // The start answers with the row as first stored, still waiting and without an end time.
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["ai_provide_id"], provide);
    EXPECT_EQ(row["job_device_id"], dev.job_device_id);
    EXPECT_EQ(row["ended_at"], nullptr);
    ASSERT_TRUE(wait_status(id, 3)) << discovery(id) << log();
    const auto ended = discovery(id);
    // The model's answer has two spaces on each side; the stored summary has none.
    EXPECT_EQ(ended["summary"], "总结");
    EXPECT_EQ(ended["error"], nullptr);
    EXPECT_GE(ended["ended_at"].get<std::int64_t>(), row["timestamp"].get<std::int64_t>());
    // The profile follows the row's end.
    EXPECT_TRUE(eventually([&] { return get("/device/select/" + dev.device_id)["profile"] == "总结"; }));
    EXPECT_TRUE(eventually([&] { return discover_events(id) >= 3; })) << "created, exploring, finished";
    const auto chat_row = get("/ai_chat/select/" + chat);
    EXPECT_EQ(chat_row["type"], 2);
    EXPECT_EQ(chat_row["title"], "指标探索 · core-sw1");
    EXPECT_TRUE(log().find("[ai] 探索并发上限 3") == std::string::npos) << "the limit is fixed at start";

    // What the discovery agent was told, and what its tools answered.
    const auto asked = discover_requests_for("core-sw1");
    // One request for each scripted answer. More would mean a retry, fewer a run that stopped
    // early, and the indexes below would then point at the wrong turns.
    ASSERT_EQ(asked.size(), 5u);
    const auto users = user_messages(asked[0]);
    ASSERT_FALSE(users.empty());
    EXPECT_NE(std::find(users.begin(), users.end(),
                        "[待探索设备]\n名称：core-sw1\ndevice_id：" + dev.device_id +
                            "\nhost：127.0.0.1\n系统：Debian Linux\n可用协议：ssh / snmp\n\n[已有指标]\n"
                            "（这台设备还没有任何指标）\n\n[已有档案]\n（还没有档案，这次总结就是第一版）\n\n"
                            "请按系统提示的方式探索这台设备，把值得长期监控的指标用 job_indicator_draft 提交上来。\n"),
              users.end())
        << json(users).dump();
    EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const std::string& u) { return u.rfind("[输出语言]", 0) == 0; }));
    // The result of a tool call reaches the model with the next request, so the call made by
    // answer 0 is read from request 1, that of answer 1 from request 2, and so on.
    const auto probe = json::parse(tool_results(asked[1].body)["call_probe"], nullptr, false);
    EXPECT_EQ(probe["vendor"], "Net-SNMP Agent") << probe;
    EXPECT_EQ(probe["vendor_indicators"].size(), 18u);
    EXPECT_EQ(tool_results(asked[2].body)["call_empty"],
              "the tool failed: this batch has no candidate indicators; submit at least one");
    EXPECT_EQ(tool_results(asked[3].body)["call_bad"], "the tool failed: unknown alert comparison operator: ge");
    EXPECT_EQ(tool_results(asked[4].body)["call_draft"], "已提交 2 条候选指标：N1、N2。等运维在界面上确认采纳。");
    // The run's request went out as a discovery's.
    bool from_discovery = false;
    for (const auto& i : get("/ai_chat_item/select_by_chat_id/" + chat)) {
        if (i["type"] != 65) continue;
        // The context may come as a JSON text or as an object already, so both are accepted. With
        // several rows of type 65 the last one decides.
        const auto c = i["context"].is_string() ? json::parse(i["context"].get<std::string>()) : i["context"];
        from_discovery = c["origin"] == 5;
    }
    EXPECT_TRUE(from_discovery);
    auto tools = json::parse(asked[0].body)["tools"];
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["function"]["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "job_indicator_draft"), names.end());

    // The candidates, then their adoption.
    auto items = get("/job_discover/select_item/" + id);
    // Two, not five: the batch holding B3 was refused as a whole, so its valid neighbours B1 and
    // B2 were not stored either.
    ASSERT_EQ(items.size(), 2u) << items;
    // Stored in one step, both may carry the same time: found by name.
    std::map<std::string, json> by_name;
    for (const auto& i : items) by_name[i["name"]] = i;
    ASSERT_EQ(by_name.size(), 2u) << items;
    EXPECT_EQ(by_name["N1"]["status"], 1);
    // Words from the model become numbers in the row: protocol "tcp" is stored as 6, and its
    // argument has argType 1, where N2's "icmp" has 2. N2's display unit "none" becomes 0.
    EXPECT_EQ(by_name["N1"]["protocol"], 6);
    EXPECT_EQ(by_name["N1"]["arg"]["template"]["argType"], 1);
    EXPECT_EQ(by_name["N1"]["reason"], "why N1");
    EXPECT_EQ(by_name["N1"]["sample_value"], "3");
    EXPECT_EQ(by_name["N1"]["discover_id"], id);
    EXPECT_EQ(by_name["N1"]["job_device_id"], dev.job_device_id);
    EXPECT_EQ(by_name["N2"]["arg"]["template"]["argType"], 2);
    EXPECT_EQ(by_name["N2"]["display_unit"], 0);
    EXPECT_EQ(by_name["N2"]["interval_secs"], 120);
    EXPECT_TRUE(get("/job_discover/select_item/nobody").empty());

    // The unknown id sits between two real ones to show that it neither fails the call nor stops
    // the candidate after it from being adopted.
    const json ids = {by_name["N1"]["id"], "unknown", by_name["N2"]["id"]};
    EXPECT_EQ(post("/job_discover/accept", ids), (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    EXPECT_EQ(post("/job_discover/accept", ids)["code"], 200);
    items = get("/job_discover/select_item/" + id);
    // A set, so two candidates pointing at the same indicator would show as one.
    std::set<std::string> made;
    for (const auto& i : items) {
        EXPECT_EQ(i["status"], 2);
        ASSERT_TRUE(i["job_indicator_id"].is_string()) << i;
        made.insert(i["job_indicator_id"].get<std::string>());
    }
    EXPECT_EQ(made.size(), 2u);
    std::map<std::string, json> links;
    for (const auto& jd : get("/job_device/select_all_detail"))
        if (jd["id"] == dev.job_device_id)
            for (const auto& l : jd["indicators"]) links[l["job_indicator"]["name"]] = l;
    ASSERT_EQ(links.size(), 2u) << "accepting twice made nothing twice";
    EXPECT_EQ(links["N1"]["interval_secs"], 300);
    EXPECT_EQ(links["N2"]["interval_secs"], 120);
    EXPECT_EQ(links["N1"]["job_indicator"]["enabled"], true);
    // Adoption leaves alerting off, although the candidate brought an operator and a threshold of
    // 800.
    EXPECT_EQ(links["N1"]["job_indicator"]["alert_enabled"], false);

    // The next discovery starts from the profile and the adopted indicators;
    // a blank answer keeps the profile.
    peer.script_for(kDiscoverKey, {streamed_answer({"   "})});
    const auto second = data_of(start_discover(dev.job_device_id));
    const std::string second_id = second["id"];
    ASSERT_TRUE(wait_status(second_id, 3)) << discovery(second_id);
    EXPECT_EQ(discovery(second_id)["summary"], nullptr);
    EXPECT_EQ(get("/device/select/" + dev.device_id)["profile"], "总结");
    const auto again = discover_requests_for("core-sw1");
    // Five requests from the first run and one from this, so index 5 is the second run's prompt.
    ASSERT_EQ(again.size(), 6u);
    const auto second_users = user_messages(again[5]);
    // The two indicators may be listed in either order; the profile must be the first run's
    // summary.
    EXPECT_TRUE(std::any_of(second_users.begin(), second_users.end(), [](const std::string& u) {
        return (u.find("[已有指标]\n- N1\n- N2\n\n") != std::string::npos ||
                u.find("[已有指标]\n- N2\n- N1\n\n") != std::string::npos) &&
               u.find("[已有档案]\n总结\n\n") != std::string::npos;
    })) << json(second_users).dump();

    // Deleting both: rows, candidates and chats go, one event each.
    const auto before = discover_events(id);
    // Three ids are sent and 2 comes back: the answer counts deleted rows, and the unknown id is
    // passed over.
    EXPECT_EQ(post("/job_discover/delete_batch", json::array({id, second_id, "unknown"}))["data"], 2);
    // The first discovery gets exactly one event more than before. The second needs at least four:
    // created, exploring, finished and deleted.
    EXPECT_TRUE(eventually([&] { return discover_events(id) == before + 1 && discover_events(second_id) >= 4; }));
    EXPECT_EQ(discovery(id), nullptr);
    EXPECT_TRUE(get("/job_discover/select_item/" + id).empty());
    EXPECT_EQ(get("/ai_chat/select/" + chat), nullptr);
    EXPECT_EQ(get("/job_indicator/select/" + *made.begin())["name"].is_string(), true) << "adopted indicators stay";
}

// Covers the refusals of a start, one by one, and then cancellation by the route and by deletion.
TEST_F(DiscoveryRuns, StartRefusesBeforeStoringAndCancelEndsARunAsCancelled) {
    ASSERT_NO_FATAL_FAILURE(start_once());
    const auto dev = monitored("edge", nullptr, 0, 700);
    // Counted before the refused starts, so a chat row left behind by any of them would show.
    const auto chats = get("/ai_chat/select_all").size();

    // Each refusal has its own code: 40054 without a model, whether unset or blank, 40058 for an
    // unknown job device, and 40059 for a job device whose device does not exist.
    EXPECT_EQ(envelope_of(start_discover(dev.job_device_id)), (json{{"code", 40054}, {"message", nullptr}}));
    use_discover_model("   ");
    EXPECT_EQ(envelope_of(start_discover(dev.job_device_id))["code"], 40054);
    EXPECT_EQ(envelope_of(start_discover("nobody"))["code"], 40058);
    auto orphan = post("/job_device/insert", {{"id", ""}, {"device_id", "gone"}, {"enabled", true}, {"updated_at", 0}});
    ASSERT_EQ(orphan["code"], 200) << orphan;
    EXPECT_EQ(envelope_of(start_discover(orphan["data"]["id"]))["code"], 40059);
    EXPECT_EQ(get("/ai_chat/select_all").size(), chats);
    EXPECT_TRUE(get("/job_discover/select_all").empty());

    use_discover_model(provide);
    // An answer that does not end holds the run in status 2, which gives the cancel something to
    // interrupt.
    peer.script_for(kDiscoverKey, {endless_answer()});
    const auto row = data_of(start_discover(dev.job_device_id));
    const std::string id = row["id"], chat = row["chat_id"];
    ASSERT_TRUE(wait_status(id, 2)) << discovery(id);
    // Status 2 can be seen before the model has been asked, so the request is waited for
    // separately before its text is read.
    ASSERT_TRUE(eventually([&] { return !discover_requests().empty(); }, 30s));
    // The device without protocols is told so.
    EXPECT_NE(ModelPeer::user_text_of(discover_requests()[0].body)
                  .find("系统：未识别\n可用协议：这台设备没有配置任何登录/采集协议（ssh/telnet 端口为 0、snmp 未启用），只能做 icmp 连通性探测\n"),
              std::string::npos);
    // One discovery at a time for a job device: while the first is running, a second start is
    // refused with 40053.
    EXPECT_EQ(envelope_of(start_discover(dev.job_device_id))["code"], 40053);
    EXPECT_EQ(get("/job_discover/select_all").size(), 1u) << "the refused start stored nothing";

    // Cancelling goes by the chat's id, not the discovery's, and answers 40055 when no running
    // task belongs to it.
    EXPECT_EQ(post("/job_discover/cancel/nobody", json()), (json{{"code", 40055}, {"message", nullptr}}));
    EXPECT_EQ(envelope_of(http_call(verb::post, "/job_discover/cancel/" + chat)),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    ASSERT_TRUE(wait_status(id, 5)) << discovery(id);
    EXPECT_EQ(discovery(id)["error"], nullptr);
    // The row can read cancelled a little before the task is gone. Waiting for 40055 makes sure it
    // has ended, or the next start could still be refused.
    EXPECT_TRUE(eventually([&] { return envelope_of(http_call(verb::post, "/job_discover/cancel/" + chat))["code"] == 40055; }));

    // The job device is free again; deleting its running discovery cancels it first.
    peer.script_for(kDiscoverKey, {endless_answer()});
    const auto next = data_of(start_discover(dev.job_device_id));
    const std::string next_id = next["id"];
    ASSERT_TRUE(wait_status(next_id, 2));
    // The answer counts the row as deleted although its run had not finished.
    EXPECT_EQ(post("/job_discover/delete_batch", json::array({next_id}))["data"], 1);
    // Once its task has ended (its chat no longer cancels), the row stays gone:
    // the end it writes finds nothing to write to.
    EXPECT_TRUE(eventually([&] {
        return envelope_of(http_call(verb::post, "/job_discover/cancel/" + next["chat_id"].get<std::string>()))["code"] == 40055;
    }, 30s));
    EXPECT_TRUE(discovery(next_id).is_null());
    EXPECT_EQ(get("/ai_chat/select/" + next["chat_id"].get<std::string>()), nullptr);
    EXPECT_EQ(post("/job_discover/delete_batch", json::array({"nope"}))["data"], 0);
    // Once its task ended the job device takes a new start.
    peer.script_for(kDiscoverKey, {streamed_answer({"ok"})});
    // Repeating the start is harmless, as a refused one stores nothing; the first one accepted
    // ends the polling.
    EXPECT_TRUE(eventually([&] { return envelope_of(start_discover(dev.job_device_id))["code"] == 200; }, 30s));
}

// Two endless runs take both slots, so the third has to wait; it is cancelled there, and its
// device's next run meets a failing model.
TEST_F(DiscoveryRuns, RunsBeyondTheLimitWaitForASlotAndAFailingModelFailsTheRun) {
    ASSERT_NO_FATAL_FAILURE(start_with_parallelism(0));
    // The stored 0 does not mean no slots: the program reports a limit of 2, which is why three
    // devices are enough to go beyond it.
    EXPECT_TRUE(wait_log("[ai] 探索并发上限 2")) << log();
    std::vector<Monitored> devs;
    for (const char* name : {"a1", "a2", "a3"}) devs.push_back(monitored(name, nullptr));
    // Scripts are tied to the device's name line here, because runs at the same time share the
    // system prompt and could take each other's answers.
    for (const char* name : {"a1", "a2"}) peer.script_for_user(std::string("名称：") + name + "\n", {endless_answer()});
    // The third, once it runs, finds its model failing.
    peer.script_for_user("名称：a3\n", {failing_answer()});

    std::vector<std::string> ids, chats;
    for (const auto& d : devs) {
        const auto row = data_of(start_discover(d.job_device_id));
        ids.push_back(row["id"]);
        chats.push_back(row["chat_id"]);
    }
    // Both slots must be seen taken before the third row is judged; otherwise its status of 1
    // could just mean that it had not got round to starting.
    ASSERT_TRUE(wait_status(ids[0], 2));
    ASSERT_TRUE(wait_status(ids[1], 2));
    EXPECT_EQ(discovery(ids[2])["status"], 1) << "no slot yet: " << discovery(ids[2]) << log();

    // Cancelled while waiting: no error, no profile.
    EXPECT_EQ(envelope_of(http_call(verb::post, "/job_discover/cancel/" + chats[2]))["code"], 200);
    ASSERT_TRUE(wait_status(ids[2], 5));
    EXPECT_EQ(discovery(ids[2])["error"], nullptr);
    EXPECT_EQ(get("/device/select/" + devs[2].device_id)["profile"], nullptr);

    // A slot freed: the third device's new run explores, and fails with its model.
    EXPECT_EQ(envelope_of(http_call(verb::post, "/job_discover/cancel/" + chats[0]))["code"], 200);
    ASSERT_TRUE(wait_status(ids[0], 5));
    const auto third = data_of(start_discover(devs[2].job_device_id));
    const std::string third_id = third["id"];
    ASSERT_TRUE(wait_status(third_id, 4, 90s)) << discovery(third_id);
    const auto failed = discovery(third_id);
    ASSERT_TRUE(failed["error"].is_string()) << failed;
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
    EXPECT_EQ(failed["summary"], nullptr);
    EXPECT_TRUE(wait_log("[ai] 探索结束于失败 chat_id=" + third["chat_id"].get<std::string>() + " error=")) << log();
    EXPECT_EQ(get("/device/select/" + devs[2].device_id)["profile"], nullptr);
    // Ends the last endless run, so that none is left going when the test finishes.
    EXPECT_EQ(envelope_of(http_call(verb::post, "/job_discover/cancel/" + chats[1]))["code"], 200);
    ASSERT_TRUE(wait_status(ids[1], 5));
}

// A run whose one way into the device is refused must end as failed, even though the model closes
// with a normal answer.
TEST_F(DiscoveryRuns, ARunWhoseOnlyLoginIsRefusedFailsEveryTime) {
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", "the-right-one");
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    // Its host key trusted, so the password is what the server refuses.
    ASSERT_NO_FATAL_FAILURE(start_with_parallelism(
        3, "INSERT INTO known_host (id, port, host, sha256, trusted_at, algorithm) VALUES ('kh1', " +
               std::to_string(sshd.port()) + ", '127.0.0.1', '" + sshd.host_sha256() + "', 1, 'ssh-ed25519')"));
    // SSH is the device's sole protocol, since Telnet is at 0 and there is no SNMP agent. The
    // password differs from the one the server was given.
    const auto dev = monitored("locked", nullptr, sshd.port(), 102, {{"username", sshd.user()}, {"password", "wrong"}});

    // The batch call is the run's first: it starts while the stream is still
    // filing the call, and must reach the device all the same.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // A call id of its own for each round, so a result is not taken for one of an earlier
        // round.
        const std::string call = "call_login_" + std::to_string(round);
        peer.script_for(kDiscoverKey,
                        {tool_call_answer("ssh_shell_exec_batch",
                                          {{"device_ids", {dev.device_id}}, {"command", "uname -a"}}, call),
                         streamed_answer({"已登录"})});
        const auto row = data_of(start_discover(dev.job_device_id));
        const std::string id = row["id"];
        // Waits for any end, not for 4 alone: a run that wrongly finished with 3 then fails the
        // check below at once instead of using up the minute.
        ASSERT_TRUE(eventually([&] { return discovery(id).value("status", 0) >= 3; }, 60s)) << discovery(id) << log();
        const auto ended = discovery(id);
        EXPECT_EQ(ended["status"], 4) << ended;
        // The model's closing text claims a login, and must not be kept as a summary.
        EXPECT_EQ(ended["summary"], nullptr);
        // Holds the requests of all rounds so far; the last one is this round's second request,
        // which carries the tool's result.
        const auto asked = discover_requests_for("locked");
        ASSERT_FALSE(asked.empty());
        // The device's row under its title, as the model read it: the login, not the tool, failed.
        const std::string text = tool_results(asked.back().body)[call];
        const std::string title = "===== " + dev.device_id + " =====\n";
        // rfind from position 0 tests for a prefix. The title has to come first, because the rest
        // of the text after it is parsed as the device's JSON row.
        ASSERT_EQ(text.rfind(title, 0), 0u) << text;
        const auto device_row = json::parse(text.substr(title.size()), nullptr, false);
        EXPECT_EQ(device_row["ok"], false) << text;
        const std::string error = device_row.value("error", "");
        EXPECT_NE(error.find("(step=213)"), std::string::npos) << "the password was refused: " << error;
        EXPECT_NE(error.find("\nHint: "), std::string::npos) << error;
        // The row repeats the tool's error word for word, hint included, rather than a general
        // message about the run.
        EXPECT_EQ(ended["error"], error) << "the login's own words";
    }
    // Checked after all five rounds: none of the failed runs wrote a profile.
    EXPECT_EQ(get("/device/select/" + dev.device_id)["profile"], nullptr);
}

}  // namespace
}  // namespace velmora::test
