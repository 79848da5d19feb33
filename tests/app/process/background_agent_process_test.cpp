// The assistant's runs that no user types: plan tasks run by the first pass
// and at once over the local API, with their run rows, change events and
// cancel; and fired alerts diagnosed in chats of their own, with the scene,
// the authorisation and the conclusion written back. All through the real
// program, the scripted model peer and a loopback TCP listener.
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "agent_process.hpp"
#include "collect/tcp_peer.hpp"

namespace velmora::test {
namespace background_agent_process_test {

using boost::beast::http::verb;
using nlohmann::json;

// Exercises runs started by the plan tick, by run_now or by a fired alert, and compares what each
// leaves behind: rows read over HTTP, socket events, log lines and the requests the model peer
// received. Plan tests go through start_twice, because the tasks and the token have to be in the
// database before the second launch; alert tests use start_once and build a device, an indicator
// and an alert through watch and fire. The model provider must exist before a task is saved or an
// alert model is chosen. Triggers placed in the database file make chosen writes fail.
constexpr const char* kAlertKey = "你是Velmora告警诊断助手";
// start_twice stores this in account_token and run_now sends it as the bearer token, so the two
// have to agree.
constexpr const char* kToken = "tk-plan-runner";

// Holds the provider id that save_task and use_alert_model refer to. Its helpers read rows over
// HTTP while the program runs.
class BackgroundAgent : public AgentProcess {
protected:
    // Starts the program, stores what `prepare` makes (tasks switched off) and
    // the sign-in token, switches the tasks on and starts it again, so the
    // first pass of the plan tick sees them.
    void start_twice(const std::function<void()>& prepare) {
        keyed({streamed_answer({"Hel", "lo"})});
        auto& first = launch();
        ASSERT_TRUE(ready(first)) << first.output();
        // Comes before prepare because save_task puts the provider's id into the row.
        add_provide();
        prepare();
        // The process has to be gone before the file is opened below, hence the wait for its exit.
        first.signal(SIGTERM);
        ASSERT_TRUE(first.wait(15s)) << first.output();
        {
            // Closed before the start: the program must be the file's only user.
            RawDb file(DataConnFactory::db_file(data));
            file.exec(std::string("INSERT INTO account_token (id, token) VALUES ('000000', '") + kToken + "')");
            // Saved switched off, so no pass of the first start could run them.
            file.exec("UPDATE ai_plan_task SET enabled = 1");
        }
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        client = std::make_unique<NodeClient>(18790);
        // Waits for the connection so that plan events sent later are not missed by the count.
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "no socket";
    }
    // Makes neither token nor socket client: tests that listen for events connect a client
    // themselves.
    void start_once() {
        keyed({streamed_answer({"Hel", "lo"})});
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        add_provide();
    }
    void add_provide() {
        json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = data_of(http_call(verb::post, "/ai_provide/insert", row.dump()))["id"];
    }

    // ---- plan tasks
    std::string save_task(json changes) {
        // A complete row that is switched off; update then replaces whole top-level fields with
        // the caller's. The id is sent empty and the assigned one is returned.
        json t = {{"id", ""},           {"name", "nightly report"}, {"enabled", false},   {"prompt", "list the disks"},
                  {"workspace_dir", nullptr}, {"ai_provide_id", provide}, {"schedule_kind", 1}, {"cycle_day", 0},
                  {"time_minute", 0},   {"interval_hours", 0},      {"weekdays", ""},    {"once_at", 0},
                  {"last_run_at", 0},   {"updated_at", 0}};
        t.update(changes);
        return data_of(http_call(verb::post, "/ai_plan_task/save", t.dump()))["id"];
    }
    // A daily task whose minute lies far from now, so no pass finds it due.
    std::string save_idle_task(json changes = json::object()) {
        // Set after the caller's changes, so these three fields cannot be overridden. Minute 1439
        // is 23 * 60 + 59, the last of the day.
        changes["schedule_kind"] = 1;
        changes["time_minute"] = 1439;
        changes["cycle_day"] = 7;
        return save_task(changes);
    }
    // The answer comes only when the run has closed, hence the long timeout. Tests that look at a
    // run in progress call this from another thread.
    HttpAnswer run_now(const std::string& id, bool signed_in = true) {
        HttpHeaders h;
        if (signed_in) h.emplace_back("authorization", std::string("Bearer ") + kToken);
        return http_call_with(verb::post, "/ai_plan_task/run_now/" + id, "", h, 90s);
    }
    json run_rows(const std::string& task_id) {
        return data_of(http_call(verb::get, "/ai_plan_task/runs_by_task/" + task_id));
    }
    // The plan events of the task at the socket.
    std::size_t plan_events(const std::string& task_id) {
        // Counts from the start of the client's record, so expectations add up over a test: a
        // finished run gives two, and a later one raises the total.
        std::size_t n = 0;
        for (const auto& l : client->lines()) {
            if (!l.contains("msg") || l["msg"]["type"] != 104) continue;
            if (l["msg"]["session_id"] == task_id && l["msg"]["payload"] == task_id) ++n;
        }
        return n;
    }
    std::vector<ModelPeer::Request> main_requests_with(const std::string& text) {
        std::vector<ModelPeer::Request> out;
        for (auto& r : main_requests()) {
            if (ModelPeer::user_text_of(r.body).find(text) != std::string::npos) out.push_back(r);
        }
        return out;
    }

    // ---- alerts
    struct Watched {
        // link_id triggers a sample, indicator_id finds the alert, and the full indicator is kept
        // so that a test can save it again with a field changed.
        std::string link_id, indicator_id, job_device_id, device_id;
        json indicator;
    };
    // A device on loopback watched by a TCP-connect indicator that fires at
    // its first sample.
    Watched watch(const std::string& name, std::uint16_t port, int ai_on, json repair = nullptr) {
        // The order matters: the device must exist before it becomes a job device, and the
        // indicator is saved against the job device's id.
        Watched w;
        json device = {{"id", ""},         {"name", "db-" + name}, {"host", "127.0.0.1"}, {"type", 1},
                       {"os_type", 102},   {"profile", "  primary database  "}, {"updated_at", 0}};
        w.device_id = data_of(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()))
                          ["device"]["id"];
        data_of(http_call(verb::post, "/job_device/save_batch", json::array({w.device_id}).dump()));
        // The job device has an id of its own, found here through the device it belongs to.
        for (const auto& jd : data_of(http_call(verb::get, "/job_device/select_all"))) {
            if (jd["device_id"] == w.device_id) w.job_device_id = jd["id"];
        }
        // With rule 1 and threshold "-1" the sample must be greater than -1. A connect time in
        // milliseconds is zero or more, so a successful sample fires.
        json indicator = {
            {"id", ""}, {"name", name}, {"sort", 0}, {"enabled", true}, {"protocol", 6},
            {"arg", {{"unit", "ms"}, {"value", std::to_string(port)},
                     {"template", {{"id", "tcp-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tcp.port"},
                                   {"protocol", 6}}}}},
            {"is_default", false}, {"parser_type", 1}, {"parse_expr", ""}, {"display_unit", 3},
            {"alert_enabled", true}, {"alert_ai_on", ai_on}, {"alert_rule_op", 1}, {"alert_threshold", "-1"},
            {"transform_expr", ""}, {"alert_sensitivity", 0}, {"alert_ai_repair_message", repair}};
        // An interval of 3600 seconds is far longer than the waits in these tests, so the schedule
        // adds no later sample.
        auto link = data_of(http_call(verb::post, "/job_indicator/save_with_job",
                                      json{{"interval_secs", 3600}, {"job_device_id", w.job_device_id},
                                           {"job_indicator", indicator}}.dump()));
        w.link_id = link["id"];
        w.indicator_id = link["job_indicator_id"];
        w.indicator = indicator;
        // With the id filled in, saving this object again changes the same indicator and does not
        // make a new one.
        w.indicator["id"] = w.indicator_id;
        return w;
    }
    void use_alert_model(const std::string& id) {
        data_of(http_call(verb::post, "/config/save_job_alert", json{{"aiProvideId", id}}.dump()));
    }
    void fire(const Watched& w) {
        data_of(http_call(verb::post, "/job_device_2_indicator/run_once/" + w.link_id));
    }
    // An empty string means no alert is stored yet, which lets callers poll it. The first row of
    // the indicator is taken, so each test fires an indicator for one alert only.
    std::string alert_of(const Watched& w) {
        for (auto& a : get("/job_indicator_alert/select_all")) {
            if (a["job_indicator_id"] == w.indicator_id) return a["id"].get<std::string>();
        }
        return "";
    }
    std::vector<ModelPeer::Request> alert_requests() { return peer.requests_for(kAlertKey); }

    // Rows as the program answers them: the file is the program's alone while it runs.
    json get(const std::string& path) { return data_of(http_call(verb::get, path)); }
    json alert(const std::string& id) { return get("/job_indicator_alert/select/" + id); }
    // Type and title in one string, such as "4 nightly report", so one comparison checks both.
    std::string chat_line(const std::string& id) {
        auto c = get("/ai_chat/select/" + id);
        return std::to_string(c.value("type", -1)) + " " + c.value("title", "");
    }
    // The chat's stored items of one type.
    std::vector<json> items_of(const std::string& chat, int type) {
        std::vector<json> out;
        for (auto& i : get("/ai_chat_item/select_by_chat_id/" + chat)) {
            if (i["type"] == type) out.push_back(i);
        }
        return out;
    }
    json context_of(const json& item) {
        // Accepts the context either as JSON text or as an object already parsed.
        return item["context"].is_string() ? json::parse(item["context"].get<std::string>()) : item["context"];
    }
    std::size_t chats_of_type(int type) {
        std::size_t n = 0;
        for (auto& c : get("/ai_chat/select_all")) n += c["type"] == type;
        return n;
    }
    // Columns such as ai_chat_id are null until written, and get<std::string> would throw on null.
    static std::string text_or(const json& v, const std::string& none) {
        return v.is_string() ? v.get<std::string>() : none;
    }
};

// Covers both ways into a plan run, the tick and run_now, with one task for each, so the rows of
// one cannot hide a fault in the other.
TEST_F(BackgroundAgent, ADueOnceTaskRunsAtTheFirstPassAndRunNowAnswersWithTheClosedRow) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    std::string once, idle;
    const std::string prompt = "  list the disks \n";
    ASSERT_NO_FATAL_FAILURE(start_twice([&] {
        // One minute in the past, in milliseconds, so the task is already due when the second
        // start makes its first pass.
        const auto past = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() - 60000;
        once = save_task({{"schedule_kind", 3}, {"once_at", past}, {"prompt", prompt}});
        idle = save_idle_task({{"name", "weekly sweep"}, {"workspace_dir", "  /srv/out  "}, {"prompt", "sweep"}});
    }));

    // The first pass ran the once task.
    ASSERT_TRUE(wait_log("[ai] 任务结束 task=" + once + " chat=", 60s)) << log();
    auto runs = run_rows(once);
    ASSERT_EQ(runs.size(), 1u) << runs;
    const auto& run = runs[0];
    const std::string chat = run["chat_id"];
    EXPECT_EQ(run["status"], 2) << run;
    // The two streamed pieces "Hel" and "lo" joined.
    EXPECT_EQ(run["summary"], "Hello");
    EXPECT_EQ(run["error"], nullptr);
    EXPECT_GE(run["ended_at"].get<std::int64_t>(), run["started_at"].get<std::int64_t>());
    // The task's mark and the run row carry the same start time, so one stamp serves both.
    EXPECT_EQ(get("/ai_plan_task/select/" + once)["last_run_at"], run["started_at"]);
    EXPECT_EQ(chat_line(chat), "4 nightly report");
    EXPECT_NE(log().find("[ai] 任务开始 task=" + once + " chat=" + chat), std::string::npos);
    EXPECT_NE(log().find("[ai] 任务结束 task=" + once + " chat=" + chat + " status=2"), std::string::npos);
    // The prompt reaches the model as it was typed, from a plan run.
    auto asked = main_requests_with("list the disks");
    ASSERT_FALSE(asked.empty());
    // Compared with its leading blanks and line break, which a trim anywhere on the way would
    // lose.
    EXPECT_EQ(user_messages(asked.back()).back(), prompt);
    ASSERT_EQ(items_of(chat, 65).size(), 1u);
    // Origin 3 marks a message from a plan run; the diagnosis tests below expect 4.
    EXPECT_EQ(context_of(items_of(chat, 65)[0])["origin"], 3);

    // Without sign-in nothing runs.
    auto refused = run_now(idle, false);
    // The refusal shows both in the HTTP status and in the body's code, and the task gets no run
    // row.
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(json::parse(refused.body)["code"], 401);
    EXPECT_TRUE(run_rows(idle).empty());

    // At once: the answer is the closed row, told twice to the socket.
    auto answered = data_of(run_now(idle));
    EXPECT_EQ(answered["task_id"], idle);
    EXPECT_EQ(answered["status"], 2) << answered;
    EXPECT_EQ(answered["summary"], "Hello");
    EXPECT_GT(answered["ended_at"].get<std::int64_t>(), 0);
    EXPECT_EQ(run_rows(idle)[0]["id"], answered["id"]);
    // One event for the start and one for the close. They arrive on their own connection, so the
    // count is polled.
    EXPECT_TRUE(eventually([&] { return plan_events(idle) == 2; })) << client->lines().size();
    auto swept = main_requests_with("sweep");
    ASSERT_FALSE(swept.empty());
    // The directory was saved as "  /srv/out  " and appears here trimmed, in a paragraph appended
    // to the prompt. A task without a directory sends its prompt alone, as above.
    EXPECT_EQ(user_messages(swept.back()).back(),
              "sweep\n\n[Workspace]This task's workspace directory is /srv/out. Write all task outputs "
              "(reports/documents/spreadsheets) into that directory. Create the directory if it does not exist.");

    // An unknown task makes nothing.
    const auto chats = get("/ai_chat/select_all").size();
    EXPECT_EQ(json::parse(run_now("nope").body), (json{{"code", 500}, {"message", "plan task not found: nope"}}));
    EXPECT_EQ(get("/ai_chat/select_all").size(), chats);
    // One run of the once task and one of the idle task: neither the refused call nor the unknown
    // id added a row.
    EXPECT_EQ(get("/ai_plan_task/runs").size(), 2u);
}

TEST_F(BackgroundAgent, ARunningTaskRefusesASecondRunAndCancelRunStillClosesItsRow) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    std::string task;
    ASSERT_NO_FATAL_FAILURE(start_twice([&] { task = save_idle_task({{"prompt", "watch the queue"}}); }));
    // Replaces the script from the start, so the run stays open until it is cancelled.
    keyed({endless_answer()});

    // run_now blocks until the run ends, so it needs its own thread while the test looks at the
    // open row.
    auto first = std::async(std::launch::async, [&] { return run_now(task); });
    // Once the model has been asked, the run is certainly under way, and the second run_now below
    // meets a running task.
    ASSERT_TRUE(eventually([&] { return !main_requests_with("watch the queue").empty(); }, 30s)) << log();
    auto rows = run_rows(task);
    ASSERT_EQ(rows.size(), 1u);
    // Status 1 with ended_at 0 is the form of an open row.
    EXPECT_EQ(rows[0]["status"], 1);
    EXPECT_EQ(rows[0]["ended_at"], 0);
    const std::string run_id = rows[0]["id"];

    EXPECT_EQ(json::parse(run_now(task).body), (json{{"code", 500}, {"message", "task is already running"}}));
    // A zero wait only asks whether the call has returned; timeout means it has not.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first run goes on";

    EXPECT_EQ(json::parse(http_call(verb::post, "/ai_plan_task/cancel_run/" + run_id).body),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    auto closed = data_of(first.get());
    EXPECT_EQ(closed["id"], run_id);
    // Either closing status is accepted. What must hold is that the same row is closed and gets an
    // end time.
    EXPECT_TRUE(closed["status"] == 2 || closed["status"] == 3) << closed;
    EXPECT_GT(closed["ended_at"].get<std::int64_t>(), 0);
    // Still two: the refused second call sent no event.
    EXPECT_TRUE(eventually([&] { return plan_events(task) == 2; }));

    // A finished or unknown run: nothing changes.
    for (const std::string id : {run_id, std::string("nobody")}) {
        EXPECT_EQ(json::parse(http_call(verb::post, "/ai_plan_task/cancel_run/" + id).body)["code"], 200);
    }
    EXPECT_EQ(run_rows(task)[0]["status"], closed["status"]);
    EXPECT_EQ(run_rows(task)[0]["ended_at"], closed["ended_at"]);

    // The task may run again.
    keyed({streamed_answer({"done"})});
    auto again = data_of(run_now(task));
    EXPECT_EQ(again["status"], 2) << again;
    EXPECT_EQ(again["summary"], "done");
    EXPECT_EQ(run_rows(task).size(), 2u);
}

// The start writes the task's stamp, then the chat, then the run row. Refusing one table at a time
// shows which earlier writes stay: with the chat refused only the stamp, with the run row refused
// the stamp and the chat.
TEST_F(BackgroundAgent, AStartWriteThatFailsKeepsTheWritesBeforeIt) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    std::string task;
    ASSERT_NO_FATAL_FAILURE(start_twice([&] { task = save_idle_task({{"name", "half stored"}}); }));
    struct Case {
        const char* name;
        const char* table;
        bool chat_kept;
    } cases[] = {
        {"the chat refused", "ai_chat", false},
        {"the run row refused", "ai_plan_run", true},
    };
    std::int64_t stamp = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger aborts each insert into the chosen table. The connection is a temporary that
        // closes at the end of the statement, before the program writes again.
        RawDb(DataConnFactory::db_file(data))
            .exec(std::string("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                  " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        const auto chats = chats_of_type(4);
        std::set<std::string> before;
        for (auto& chat : get("/ai_chat/select_all")) before.insert(chat["id"].get<std::string>());
        // Taken after the setup, so a request made by the failed run would show as a difference.
        const auto asked = peer.request_count();
        auto answer = json::parse(run_now(task).body);
        EXPECT_EQ(answer["code"], 500) << answer;
        EXPECT_NE(answer.value("message", "").find("refused by the test"), std::string::npos) << answer;
        // The task's stamp stays, and the chat when it was stored; no run row, no model request.
        const auto marked = get("/ai_plan_task/select/" + task)["last_run_at"].get<std::int64_t>();
        EXPECT_GT(marked, 0);
        // Not strictly greater, because the two runs may fall in the same millisecond.
        EXPECT_GE(marked, stamp);
        stamp = marked;
        EXPECT_EQ(chats_of_type(4), chats + (c.chat_kept ? 1 : 0));
        EXPECT_TRUE(run_rows(task).empty());
        EXPECT_EQ(peer.request_count(), asked) << "neither the router nor the main agent was asked";
        // The round opened beside the failed write left nothing in the kept chat.
        for (auto& chat : get("/ai_chat/select_all")) {
            const std::string id = chat["id"];
            // Chats that were there before the run are left out; only one made by the failed start
            // is looked at.
            if (before.count(id)) continue;
            EXPECT_TRUE(get("/ai_chat_item/select_by_chat_id/" + id).empty()) << id;
            EXPECT_EQ(db("SELECT count(*) FROM ai_chat_memory WHERE id = '" + id + "'"), "0");
            EXPECT_EQ(db("SELECT count(*) FROM ai_chat_memory_snapshot WHERE chat_id = '" + id + "'"), "0");
        }
    }
    RawDb(DataConnFactory::db_file(data)).exec("DROP TRIGGER refuse");
    // The failed starts must not leave the task marked as running, or this call would be refused.
    EXPECT_EQ(data_of(run_now(task))["status"], 2) << "the task runs again";
}

// The round opens and prepares while its start unit commits, but shows and
// asks nothing before the unit is stored: here the unit waits behind an
// outside write transaction.
TEST_F(BackgroundAgent, ARoundWhoseStartIsStillBeingStoredShowsAndAsksNothingUntilItIs) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    std::string task;
    ASSERT_NO_FATAL_FAILURE(start_twice([&] { task = save_idle_task({{"name", "held start"}}); }));
    const auto asked = peer.request_count();
    RawDb outside(DataConnFactory::db_file(data));
    // Takes SQLite's write lock at once. The program's start unit has to wait for it, while the
    // reads made over HTTP below still go through.
    outside.exec("BEGIN IMMEDIATE");
    // Runs on another thread because the call cannot return before the lock is released.
    auto running = std::async(std::launch::async, [&] { return run_now(task); });
    // The round has opened: its memory was loaded for the chat it is about to store.
    const std::string opened = "[ai] 加载记忆 chat_id=";
    ASSERT_TRUE(wait_log(opened, 30s)) << log();
    const auto text = log();
    // The chat row cannot be read yet, so its id is cut from the log: the text after "chat_id=" up
    // to the next blank.
    const auto at = text.find(opened) + opened.size();
    chat_id = text.substr(at, text.find(' ', at) - at);
    send(64, {{"aiChatId", chat_id}});
    // That nothing happens cannot be waited for, so a fixed pause gives a premature event or
    // request the time to show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(peer.request_count(), asked) << "no model request before the start is stored";
    EXPECT_TRUE(events().empty()) << events().size();
    EXPECT_TRUE(get("/ai_chat_item/select_by_chat_id/" + chat_id).empty());
    EXPECT_EQ(plan_events(task), 0u);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    // Frees the lock, and the start unit can be stored.
    outside.exec("COMMIT");

    auto answered = data_of(running.get());
    EXPECT_EQ(answered["status"], 2) << answered;
    EXPECT_EQ(answered["summary"], "Hello");
    // The stored chat has the id the log gave before the commit, so it was chosen before the
    // write.
    EXPECT_EQ(answered["chat_id"], chat_id);
    EXPECT_TRUE(eventually([&] { return plan_events(task) == 2; }));
    // The held events went out in their order once it was: the open and the
    // user message first, the done event last.
    ASSERT_TRUE(wait_event(63)) << events().size();
    std::vector<int> shown;
    for (auto& e : events()) {
        // Left out so that its place in the sequence does not disturb the positions checked below.
        if (e["type"] != 90) shown.push_back(e["type"]);  // the chat's own row change
    }
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0], 60);
    EXPECT_EQ(shown[1], 65);
    EXPECT_EQ(shown.back(), 63);
    ASSERT_EQ(items_of(chat_id, 65).size(), 1u);
    EXPECT_EQ(context_of(items_of(chat_id, 65)[0])["origin"], 3);
    EXPECT_EQ(items_of(chat_id, 63).size(), 1u);
}

// The closed row goes in one commit with the chat's memory and last items,
// each under a savepoint of its own: a refused row fails the run and leaves
// it at status 1, and the memory and items are stored all the same.
TEST_F(BackgroundAgent, AClosedRowThatIsRefusedFailsTheRunAndKeepsTheChatsMemory) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    std::string task;
    ASSERT_NO_FATAL_FAILURE(start_twice([&] { task = save_idle_task({{"name", "half closed"}}); }));
    // Only updates are refused: the insert at the start succeeds, and the failure falls on the
    // write that closes the row.
    RawDb(DataConnFactory::db_file(data))
        .exec("CREATE TRIGGER refuse BEFORE UPDATE ON ai_plan_run BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    auto answer = json::parse(run_now(task).body);
    EXPECT_EQ(answer["code"], 500) << answer;
    EXPECT_NE(answer.value("message", "").find("refused by the test"), std::string::npos) << answer;
    auto rows = run_rows(task);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], 1) << rows[0];
    EXPECT_EQ(rows[0]["ended_at"], 0);
    EXPECT_EQ(rows[0]["summary"], nullptr);
    const std::string chat = rows[0]["chat_id"];
    RawDb file(DataConnFactory::db_file(data));
    EXPECT_EQ(file.column("SELECT count(*) FROM ai_chat_memory WHERE id = '" + chat + "'"),
              std::vector<std::string>{"1"});
    // One row per type is expected, so a duplicate would fail as well as a gap. The ordering makes
    // the list comparable.
    EXPECT_EQ(file.column("SELECT type FROM ai_chat_item WHERE chat_id = '" + chat + "' AND type IN (63, 65, 71) "
                          "ORDER BY type"),
              (std::vector<std::string>{"63", "65", "71"}));
    // The start's change event only, and no end line.
    EXPECT_TRUE(eventually([&] { return plan_events(task) == 1; }));
    EXPECT_EQ(log().find("[ai] 任务结束 task=" + task), std::string::npos);

    file.exec("DROP TRIGGER refuse");
    // The earlier row was left at status 1, yet the task is accepted again: an open row in the
    // table does not by itself count as a running task.
    auto again = data_of(run_now(task));
    EXPECT_EQ(again["status"], 2) << again;
    EXPECT_EQ(again["summary"], "Hello");
    // One event from the failed close and two from this complete run.
    EXPECT_TRUE(eventually([&] { return plan_events(task) == 3; }));
}

// A model failure is a result of the run, not of the call: run_now still answers with a closed
// row, which holds status 3, an error text and no summary.
TEST_F(BackgroundAgent, AModelThatKeepsFailingClosesTheRunWithItsErrorAndTheTaskRunsAgain) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    std::string task;
    ASSERT_NO_FATAL_FAILURE(start_twice([&] { task = save_idle_task({{"prompt", "rotate logs"}}); }));
    keyed({failing_answer()});
    auto failed = data_of(run_now(task));
    EXPECT_EQ(failed["status"], 3) << failed;
    EXPECT_EQ(failed["summary"], nullptr);
    ASSERT_TRUE(failed["error"].is_string()) << failed;
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
    EXPECT_NE(log().find("[ai] 任务结束 task=" + task + " chat=" + failed["chat_id"].get<std::string>() + " status=3"),
              std::string::npos);

    // 250 characters and two blanks go in and 200 characters come out, so the summary is cut while
    // the run itself counts as complete.
    keyed({streamed_answer({std::string(250, 'x') + "  "})});
    auto ok = data_of(run_now(task));
    EXPECT_EQ(ok["status"], 2) << ok;
    EXPECT_EQ(ok["summary"], std::string(200, 'x'));
}

TEST_F(BackgroundAgent, AFiredAlertIsDiagnosedInAChatOfItsOwnUnderTheAuthorisationOfItsMode) {
    // Gives the indicator a port on loopback that accepts connections, so the sample succeeds and
    // the scene reports success.
    TcpPeer listener(TcpPeer::Kind::Accepting);
    ASSERT_NO_FATAL_FAILURE(start_once());
    // The script is tied to a phrase of the diagnosis prompt. The blanks at the outer ends of the
    // answer are there to be trimmed from ai_summary.
    peer.script_for(kAlertKey, {streamed_answer({"  根因：", "连接正常  "})});
    // The blanks around the id must not keep the provider from being found.
    use_alert_model("  " + provide + "  ");

    struct Case {
        const char* name;
        int mode;
        const char* mode_name;
        std::vector<std::string> addons;  // after the authorisation
    } cases[] = {
        {"tcp-analyze", 1, "Analyze", {}},
        {"tcp-repair", 2, "RepairConfirm", {"[用户修复说明]\n清理 /tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer keeps the first case's request, so the second is checked against a count taken
        // before it.
        const auto before = alert_requests().size();
        auto w = watch(c.name, listener.port(), c.mode, "  清理 /tmp  ");
        fire(w);
        std::string alert_id;
        // The condition also stores the id it finds, so alert_id is set once the wait succeeds.
        ASSERT_TRUE(eventually([&] { return !(alert_id = alert_of(w)).empty(); }, 30s)) << log();
        // The conclusion's log line comes last, so the alert and chat rows read below are
        // complete.
        ASSERT_TRUE(wait_log("[ai] 诊断结论已写回 alert_id=" + alert_id, 60s)) << log();

        const std::string chat = text_or(alert(alert_id)["ai_chat_id"], "");
        EXPECT_EQ(chat_line(chat),
                  std::string("3 告警诊断 · ") + c.name);
        EXPECT_EQ(alert(alert_id)["ai_summary"], "根因：连接正常");
        EXPECT_NE(log().find("[ai] 开始诊断 alert_id=" + alert_id + " chat_id=" + chat + " 授权=" + c.mode_name),
                  std::string::npos);

        auto asked = alert_requests();
        ASSERT_EQ(asked.size(), before + 1);
        auto users = user_messages(asked.back());
        // The addons, then the scene as the run's own message.
        ASSERT_EQ(users.size(), 3 + c.addons.size()) << asked.back().body;
        EXPECT_TRUE(users[0].starts_with(c.mode == 1 ? "[本次授权] 仅分析。" : "[本次授权] 允许修复。")) << users[0];
        EXPECT_TRUE(users[1].starts_with("[输出语言]")) << users[1];
        for (std::size_t i = 0; i < c.addons.size(); ++i) EXPECT_EQ(users[2 + i], c.addons[i]);
        const std::string& scene = users.back();
        EXPECT_TRUE(scene.starts_with("[告警现场]\n设备：db-" + std::string(c.name) + "（device_id=" + w.device_id +
                                      "，host=127.0.0.1，系统=Debian Linux）\n指标：" + c.name + "，单位 ms\n"))
            << scene;
        // The value command is the port number itself, and the profile saved with blanks around it
        // appears trimmed.
        for (const std::string line : {"采集方式：未知方式，取值命令 " + std::to_string(listener.port()),
                                       std::string("解析方式：取退出码，表达式 无"), std::string("采集是否成功：成功"),
                                       std::string("采集报错：无"), std::string("[设备档案]\nprimary database\n")}) {
            EXPECT_NE(scene.find(line), std::string::npos) << line << "\n" << scene;
        }
        EXPECT_NE(scene.find("触发条件：实测 "), std::string::npos);
        EXPECT_NE(scene.find(" 大于 阈值 -1\n"), std::string::npos) << scene;
        EXPECT_TRUE(scene.ends_with("请按系统提示的四段结论格式，查清这条告警的根因并给出结论。\n")) << scene;

        // The chat's stored history: the scene from a diagnosis, the answer, done.
        ASSERT_EQ(items_of(chat, 65).size(), 1u);
        EXPECT_EQ(context_of(items_of(chat, 65)[0])["origin"], 4);
        for (int type : {71, 63}) {
            EXPECT_FALSE(items_of(chat, type).empty())
                << type;
        }
    }
}

// Compares three records of one order: the socket's announcements, the begin and end lines in the
// log, and the requests at the model peer.
TEST_F(BackgroundAgent, AlertsFiredInQuickSuccessionAreDiagnosedOneAfterAnotherInFiringOrder) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    TcpPeer listener(TcpPeer::Kind::Accepting);
    ASSERT_NO_FATAL_FAILURE(start_once());
    // Connected before the first alert fires, so that none of the three announcements is missed.
    client = std::make_unique<NodeClient>(18790);
    ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "no socket";
    // Slow answers, so a second diagnosis would overlap the first if it could.
    peer.script_for(kAlertKey, {streamed_answer({"first ", "part ", "done"}, 150)});
    use_alert_model(provide);
    // Each fires at its first sample, taken as it is saved: the three
    // collections run side by side, and the order in which their alerts are
    // stored is the one the socket announces them in.
    std::map<std::string, std::string> name_of;
    for (const char* name : {"order-a", "order-b", "order-c"}) {
        // The third argument switches the diagnosis on; it is the same mode 1 the test above names
        // Analyze.
        auto w = watch(name, listener.port(), 1);
        fire(w);
        name_of[w.indicator_id] = name;
    }
    std::vector<std::string> ids, names;
    ASSERT_TRUE(eventually([&] {
        // Each poll reads the client's whole record again, so the list is emptied first, or ids
        // would be counted twice.
        ids.clear();
        for (const auto& l : client->lines()) {
            if (l.contains("msg") && l["msg"]["type"] == 96) ids.push_back(l["msg"]["payload"]);
        }
        return ids.size() >= 3;
    }, 30s)) << log();
    ASSERT_EQ(ids.size(), 3u);
    for (const auto& id : ids) names.push_back(name_of.at(alert(id)["job_indicator_id"]));

    // Waiting for the last announced alert is enough if the order holds; the loop below then
    // checks the others.
    ASSERT_TRUE(wait_log("[ai] 诊断结论已写回 alert_id=" + ids.back(), 90s)) << log();
    const auto text = log();
    std::size_t at = 0;
    for (const auto& id : ids) {
        // Each search starts where the previous diagnosis ended. If the second had begun before
        // the first was written back, its begin line would lie before that point and not be found.
        const auto began = text.find("[ai] 开始诊断 alert_id=" + id, at);
        ASSERT_NE(began, std::string::npos) << id << "\n" << text;
        const auto ended = text.find("[ai] 诊断结论已写回 alert_id=" + id, began);
        ASSERT_NE(ended, std::string::npos) << id << "\n" << text;
        at = ended;
    }
    auto asked = alert_requests();
    ASSERT_EQ(asked.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(user_messages(asked[i]).back().find("指标：" + names[i]), std::string::npos) << i;
    }
}

// An endless answer keeps the first diagnosis running, which gives time to queue a second alert
// and switch it off. A third alert then shows that the queue has moved past both.
TEST_F(BackgroundAgent, AStoppedDiagnosisWritesNoConclusionAndAnIndicatorSwitchedOffMeanwhileGetsNone) {
    if (!NodeClient::available()) GTEST_SKIP() << "no socket.io-client";
    TcpPeer listener(TcpPeer::Kind::Accepting);
    ASSERT_NO_FATAL_FAILURE(start_once());
    client = std::make_unique<NodeClient>(18790);
    ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); })) << "no socket";
    peer.script_for(kAlertKey, {endless_answer()});
    use_alert_model(provide);

    auto busy = watch("busy", listener.port(), 1);
    fire(busy);
    std::string busy_id, chat;
    ASSERT_TRUE(eventually([&] { return !(busy_id = alert_of(busy)).empty(); }, 30s)) << log();
    // Once the model has been asked, the alert already points to its chat, which is read next.
    ASSERT_TRUE(eventually([&] { return alert_requests().size() == 1; }, 30s)) << log();
    chat = text_or(alert(busy_id)["ai_chat_id"], "");
    ASSERT_FALSE(chat.empty());

    // Queued behind the running one, then switched off before its turn.
    auto later = watch("later", listener.port(), 1);
    fire(later);
    std::string later_id;
    ASSERT_TRUE(eventually([&] { return !(later_id = alert_of(later)).empty(); }, 30s)) << log();
    // Copied with its id, so the save changes the queued indicator itself. The alert must be
    // stored first, or it would not have been waiting when the switch was turned off.
    auto off = later.indicator;
    off["alert_ai_on"] = 0;
    data_of(http_call(verb::post, "/job_indicator/save_with_job",
                      json{{"interval_secs", 3600}, {"job_device_id", later.job_device_id}, {"job_indicator", off}}.dump()));

    // The user stops the running diagnosis.
    std::string req_id;
    // The stop needs the request id, which is found in the context of the chat's stored user
    // message.
    ASSERT_TRUE(eventually([&] {
        auto users = items_of(chat, 65);
        req_id = users.empty() ? "" : text_or(context_of(users[0])["reqId"], "");
        return !req_id.empty();
    }, 30s)) << log();
    // Changed before the stop, so the next diagnosis gets an answer that ends. The running one
    // already has its endless answer.
    peer.script_for(kAlertKey, {streamed_answer({"fine"})});
    send(61, {{"reqId", req_id}});
    ASSERT_TRUE(wait_log("[ai] 诊断已中断，不写结论 alert_id=" + busy_id, 30s)) << log();
    EXPECT_EQ(alert(busy_id)["ai_summary"], nullptr);
    // Stopping drops only the conclusion; the pointer to the chat stays.
    EXPECT_EQ(alert(busy_id)["ai_chat_id"], chat);

    // A third alert is diagnosed after the switched-off one, which made nothing.
    auto next = watch("next", listener.port(), 1);
    fire(next);
    std::string next_id;
    ASSERT_TRUE(eventually([&] { return !(next_id = alert_of(next)).empty(); }, 30s)) << log();
    ASSERT_TRUE(wait_log("[ai] 诊断结论已写回 alert_id=" + next_id, 60s)) << log();
    // Safe to read only now: alerts are taken in order, so when the third is finished the
    // switched-off one has had its turn.
    EXPECT_EQ(alert(later_id)["ai_chat_id"], nullptr);
    // One chat for the stopped diagnosis and one for the third alert.
    EXPECT_EQ(chats_of_type(3), 2u);
    EXPECT_EQ(log_count("[ai] 开始诊断 alert_id=" + later_id), 0u);
    EXPECT_EQ(log_count("[ai] 诊断失败"), 0u);
}

// The chat and the alert's pointer to it are one write: a refused pointer
// keeps the chat, a refused chat leaves nothing; no model request either way.
TEST_F(BackgroundAgent, ADiagnosisWhoseChatOrPointerIsRefusedKeepsTheChatOnlyWhenItWasStored) {
    TcpPeer listener(TcpPeer::Kind::Accepting);
    ASSERT_NO_FATAL_FAILURE(start_once());
    peer.script_for(kAlertKey, {streamed_answer({"unused"})});
    use_alert_model(provide);
    struct Case {
        const char* name;
        const char* trigger;
        bool chat_kept;
    } cases[] = {
        {"chat-refused", "BEFORE INSERT ON ai_chat", false},
        {"pointer-refused", "BEFORE UPDATE ON job_indicator_alert", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawDb(DataConnFactory::db_file(data))
            .exec(std::string("DROP TRIGGER IF EXISTS refuse; CREATE TRIGGER refuse ") + c.trigger +
                  " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        const auto chats = chats_of_type(3);
        auto w = watch(c.name, listener.port(), 1);
        fire(w);
        std::string id;
        ASSERT_TRUE(eventually([&] { return !(id = alert_of(w)).empty(); }, 30s)) << log();
        // The failure line shows that the attempt is over, so the counts below are final. The
        // error is the trigger's own text.
        ASSERT_TRUE(wait_log("[ai] 诊断失败 alert_id=" + id, 30s)) << log();
        EXPECT_NE(log().find("[ai] 诊断失败 alert_id=" + id + " error=refused by the test"), std::string::npos)
            << log();
        EXPECT_EQ(chats_of_type(3), chats + (c.chat_kept ? 1 : 0));
        EXPECT_EQ(alert(id)["ai_chat_id"], nullptr);
    }
    RawDb(DataConnFactory::db_file(data)).exec("DROP TRIGGER refuse");
    // Has to come before the next alert, which does reach the model.
    EXPECT_TRUE(alert_requests().empty());
    auto next = watch("next", listener.port(), 1);
    fire(next);
    std::string next_id;
    ASSERT_TRUE(eventually([&] { return !(next_id = alert_of(next)).empty(); }, 30s)) << log();
    // A conclusion here shows that the two failures did not stop the queue.
    ASSERT_TRUE(wait_log("[ai] 诊断结论已写回 alert_id=" + next_id, 60s)) << log();
    EXPECT_FALSE(text_or(alert(next_id)["ai_chat_id"], "").empty());
}

// Two settings lead to different outcomes: a blank id skips the alert before a chat is made, while
// an id without a row is noticed only after the chat is stored.
TEST_F(BackgroundAgent, AlertsWithoutAModelOrWithAMissingOneMakeNoConclusion) {
    TcpPeer listener(TcpPeer::Kind::Accepting);
    ASSERT_NO_FATAL_FAILURE(start_once());
    peer.script_for(kAlertKey, {streamed_answer({"unused"})});

    // A model id of blanks: one warning, no chat.
    use_alert_model("   ");
    auto quiet = watch("quiet", listener.port(), 1);
    fire(quiet);
    std::string quiet_id;
    ASSERT_TRUE(eventually([&] { return !(quiet_id = alert_of(quiet)).empty(); }, 30s)) << log();
    ASSERT_TRUE(wait_log("[ai] 未配置告警诊断模型，跳过 alert_id=" + quiet_id, 30s)) << log();
    EXPECT_EQ(chats_of_type(3), 0u);

    // A model id of no row: the chat is made and stored, then the diagnosis fails.
    use_alert_model("gone");
    auto lost = watch("lost", listener.port(), 2);
    fire(lost);
    std::string lost_id;
    ASSERT_TRUE(eventually([&] { return !(lost_id = alert_of(lost)).empty(); }, 30s)) << log();
    // The error text has the code with an empty message, so the search ends at "message=".
    ASSERT_TRUE(wait_log("[ai] 诊断失败 alert_id=" + lost_id + " error=code=40064 message=", 30s)) << log();
    const std::string chat = text_or(alert(lost_id)["ai_chat_id"], "");
    EXPECT_FALSE(chat.empty());
    EXPECT_EQ(chat_line(chat).substr(0, 2), "3 ");
    EXPECT_EQ(alert(lost_id)["ai_summary"], nullptr);

    // The worker goes on: a model again, and the next alert is diagnosed.
    use_alert_model(provide);
    auto next = watch("next", listener.port(), 1);
    fire(next);
    std::string next_id;
    ASSERT_TRUE(eventually([&] { return !(next_id = alert_of(next)).empty(); }, 30s)) << log();
    ASSERT_TRUE(wait_log("[ai] 诊断结论已写回 alert_id=" + next_id, 60s)) << log();
    // Counts over the whole test, so it also shows that the skipped alert and the failed one asked
    // the model nothing.
    EXPECT_TRUE(alert_requests().size() == 1) << "only the alert with a model reached it";
    // The one failure is that of the missing provider; the blank id is logged as skipped and does
    // not count here.
    EXPECT_EQ(log_count("[ai] 诊断失败"), 1u);
}

}  // namespace
}  // namespace velmora::test
