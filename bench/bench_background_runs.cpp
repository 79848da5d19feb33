// The assistant's background runs through the real program (run it inside
// `unshare -n`: it takes the fixed port 18790), each beside a chat-window
// message measured in the same run, in alternating rounds:
// 1. a fired alert (a TCP-connect indicator saved for a job device: its
//    first sample, taken at once, fires and inserts the alert row), from the
//    alert row's insert to the alert model's first request at the peer,
//    beside a chat message (type 60) to its first request. The insert is
//    seen as the alert's first change event (96), which the program sends
//    right after the row is stored, on a socket of its own; the row's
//    `alert_at` against the wall clock at the request, and the whole span
//    from the indicator's save, are shown beside it;
// 2. run_now of a plan task answered in one model turn, to its answer, beside
//    a chat message with the same prompt and answer, to its done event (63).
// usage: bench_background_runs [rounds] [alert|run_now: that part alone]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "collect/tcp_peer.hpp"
#include "core/temp_dir.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "rounds.hpp"
#include "socket_bench.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"

using namespace velmora;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAlertKey = "你是Velmora告警诊断助手";
constexpr const char* kToken = "tk-bench-runner";
constexpr const char* kPrompt = "list the disks";

void script(test::ModelPeer& peer) {
    bench::script_chat(peer, 0);
    peer.script_for(kAlertKey, {test::streamed_answer({"根因：", "连接正常"})});
}

Json data_of(const std::string& body) { return Json::parse(body)["data"]; }

using bench::agent_packet;
using bench::event_type;

void read_until(bench::SocketClient& client, int type) {
    while (event_type(client.read_view()) != type) {
    }
}

// Spins until the peer has recorded more than `seen` requests.
void await_request(const test::ModelPeer& peer, std::size_t seen) {
    while (peer.request_count() <= seen) std::this_thread::yield();
}

// Waits until the peer has had no request for 50 ms: no request of an
// earlier round is still on its way when a timed one starts.
std::size_t quiet(const test::ModelPeer& peer) {
    for (;;) {
        const std::size_t before = peer.request_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (peer.request_count() == before) return before;
    }
}

// The arrival time of each alert's first change event (96), read on a
// socket of its own so that the chat rounds' socket is not shared.
class AlertEvents {
public:
    AlertEvents() {
        reader_ = std::thread([this] {
            try {
                read_events();
            } catch (const std::exception&) {
                // the program has gone at the end of the run
            }
        });
        reader_.detach();
    }
    // When the first event of `id` arrived; waits for it.
    Clock::time_point first(const std::string& id) {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (auto it = first_.find(id); it != first_.end()) return it->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    void read_events() {
        client_.read();  // connect ack
        for (;;) {
            const auto packet = client_.read_view();
            const auto at = Clock::now();
            if (event_type(packet) != 96) continue;
            const auto j = Json::parse(packet.substr(2), nullptr, false);
            if (!j.is_array() || j.size() < 2 || !j[1].contains("session_id")) continue;
            std::lock_guard lock(mu_);
            first_.emplace(j[1]["session_id"].get<std::string>(), at);
        }
    }

    bench::SocketClient client_{bench::ProgramHttp::kPort};
    std::mutex mu_;
    std::map<std::string, Clock::time_point> first_;
    std::thread reader_;
};

struct Program {
    bench::ProgramHttp http;
    std::string provide;
    std::uint16_t target_port;
    int devices = 0;

    Program(const std::string& peer_url, std::uint16_t port) : target_port(port) {
        Json row{{"provider", 0}, {"url", peer_url}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = data_of(http.post("/ai_provide/insert", row.dump()))["id"];
    }
    std::string new_chat() {
        return data_of(http.post("/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})"))["id"];
    }
    Json message(const std::string& chat) const {
        return {{"message", kPrompt}, {"aiChatId", chat}, {"aiProvideId", provide}};
    }
    // A device with its job device, ready to be watched; the job device's id.
    std::string job_device() {
        const std::string name = "d" + std::to_string(++devices);
        Json device = {{"id", ""},       {"name", name}, {"host", "127.0.0.1"}, {"type", 1},
                       {"os_type", 102}, {"profile", ""}, {"updated_at", 0}};
        const std::string device_id =
            data_of(http.post("/device/save_with_config", Json{{"device", device}}.dump()))["device"]["id"];
        http.post("/job_device/save_batch", Json::array({device_id}).dump());
        for (const auto& jd : data_of(http.get("/job_device/select_all"))) {
            if (jd["device_id"] == device_id) return jd["id"];
        }
        std::abort();
    }
    // Watches the job device with a TCP-connect indicator; its first sample,
    // taken at once, fires an alert (inserts the alert row).
    void watch(const std::string& job_device, int ai_on) {
        Json indicator = {
            {"id", ""}, {"name", "i" + std::to_string(devices)}, {"sort", 0}, {"enabled", true}, {"protocol", 6},
            {"arg", {{"unit", "ms"}, {"value", std::to_string(target_port)},
                     {"template", {{"id", "tcp-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tcp.port"},
                                   {"protocol", 6}}}}},
            {"is_default", false}, {"parser_type", 1}, {"parse_expr", ""}, {"display_unit", 3},
            {"alert_enabled", true}, {"alert_ai_on", ai_on}, {"alert_rule_op", 1}, {"alert_threshold", "-1"},
            {"transform_expr", ""}, {"alert_sensitivity", 0}, {"alert_ai_repair_message", nullptr}};
        http.post("/job_indicator/save_with_job",
                  Json{{"interval_secs", 3600}, {"job_device_id", job_device}, {"job_indicator", indicator}}.dump());
    }
    // The alert row of a job device, once it exists: its id and `alert_at`.
    std::pair<std::string, std::int64_t> alert_of(const std::string& job_device) {
        for (;;) {
            for (const auto& a : data_of(http.get("/job_indicator_alert/select_all"))) {
                if (a["job_device_id"] == job_device) return {a["id"], a["alert_at"]};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string task() {
        Json t = {{"id", ""},          {"name", "bench task"}, {"enabled", false},     {"prompt", kPrompt},
                  {"workspace_dir", nullptr}, {"ai_provide_id", provide}, {"schedule_kind", 1}, {"cycle_day", 7},
                  {"time_minute", 1439}, {"interval_hours", 0},    {"weekdays", ""},       {"once_at", 0},
                  {"last_run_at", 0},  {"updated_at", 0}};
        return data_of(http.post("/ai_plan_task/save", t.dump()))["id"];
    }
};

bool start_ready(bench::Run& run) {
    if (!bench::wait_ready(run.out)) {
        std::fprintf(stderr, "the program did not start\n");
        return false;
    }
    bench::drain_output(run);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::string only = argc > 2 ? argv[2] : "";
    const int per_round = 5;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    runtime::start();
    test::TempDir tmp;
    test::TcpPeer target(test::TcpPeer::Kind::Accepting);
    test::ModelPeer peer;
    peer.set_no_delay(true);
    script(peer);
    const auto data = tmp.path() / "data";

    // First start: the schema, then the sign-in token that run_now needs,
    // written while the program is down.
    {
        auto first = bench::start(data);
        if (!start_ready(first)) return 1;
        bench::stop(first);
        sqlite3* db = nullptr;
        const std::string sql = std::string("INSERT INTO account_token (id, token) VALUES ('000000', '") + kToken + "')";
        if (sqlite3_open(DataConnFactory::db_file(data).c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "sign-in token: %s\n", sqlite3_errmsg(db));
            return 1;
        }
        sqlite3_close(db);
    }
    auto run = bench::start(data);
    if (!start_ready(run)) return 1;
    Program program(peer.url(), target.port());
    program.http.post("/config/save_job_alert", Json{{"aiProvideId", program.provide}}.dump());
    bench::SocketClient client(bench::ProgramHttp::kPort);
    client.read();  // connect ack
    AlertEvents alert_events;

    // One chat message: to the peer's first request, and to the done event.
    auto chat_message = [&](double& first_ms, double& done_ms) {
        auto chat = program.new_chat();
        client.write(agent_packet(64, {{"aiChatId", chat}}));
        const std::size_t seen = quiet(peer);
        const auto t = Clock::now();
        client.write(agent_packet(60, program.message(chat)));
        await_request(peer, seen);
        first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        read_until(client, 63);
        done_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        client.write(agent_packet(65, {{"aiChatId", chat}}));
    };
    // Waits for the diagnosis to write its conclusion, so rounds do not overlap.
    auto concluded = [&](std::size_t before) {
        for (;;) {
            std::size_t n = 0;
            for (const auto& a : data_of(program.http.get("/job_indicator_alert/select_all"))) {
                n += a["ai_summary"].is_string();
            }
            if (n > before) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };

    // 1. Alert row insert to the alert model's first request.
    if (only.empty() || only == "alert") {
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::vector<double> alert_ms, chat_first_ms, wall_ms, save_ms;
        std::size_t conclusions = 0;
        for (int r = 0; r <= rounds; ++r) {
            std::vector<double> ours, anchor, wall, saved;
            for (int i = 0; i < per_round; ++i) {
                const std::string diagnosed = program.job_device();
                const std::size_t seen = quiet(peer);
                const auto t = Clock::now();
                program.watch(diagnosed, 1);
                await_request(peer, seen);
                const auto asked = Clock::now();
                const auto asked_ms = std::chrono::duration<double, std::milli>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
                const auto [alert_id, alert_at] = program.alert_of(diagnosed);
                ours.push_back(ms(asked - alert_events.first(alert_id)));
                wall.push_back(asked_ms - static_cast<double>(alert_at));
                saved.push_back(ms(asked - t));
                concluded(conclusions++);
                double first = 0, done = 0;
                chat_message(first, done);
                anchor.push_back(first);
            }
            if (r == 0) continue;  // warm-up
            alert_ms.push_back(bench::median(ours) / 1000);
            chat_first_ms.push_back(bench::median(anchor) / 1000);
            wall_ms.push_back(bench::median(wall));
            save_ms.push_back(bench::median(saved));
        }
        bench::report("alert row insert (its change event 96 at a client) to the alert model's first request, beside a "
                      "chat message (60) to its first request (median of 5 per round)",
                      "ms", 1000, alert_ms, chat_first_ms, 1.3);
        std::printf("  the same from the row's alert_at to the wall clock at the request (ms resolution), median per round:");
        for (double w : wall_ms) std::printf(" %.2f", w);
        std::printf(" ms\n  from the indicator's save (its first sample, the firing and the insert included), median per "
                    "round:");
        for (double f : save_ms) std::printf(" %.2f", f);
        std::printf(" ms\n\n");
    }

    // 2. run_now beside a chat message with the same prompt and answer.
    if (only.empty() || only == "run_now") {
        const std::string task = program.task();
        const std::string auth = std::string("authorization: Bearer ") + kToken + "\r\n";
        std::vector<double> now_s, chat_s;
        for (int r = 0; r <= rounds; ++r) {
            std::vector<double> ours, anchor;
            for (int i = 0; i < per_round; ++i) {
                // As before a chat message: the last chat's memory write-back, which
                // follows its done event, is not still running when this one starts.
                quiet(peer);
                ours.push_back(bench::seconds([&] { program.http.post("/ai_plan_task/run_now/" + task, "", auth); }));
                double first = 0, done = 0;
                chat_message(first, done);
                anchor.push_back(done / 1000);
            }
            if (r == 0) continue;
            now_s.push_back(bench::median(ours));
            chat_s.push_back(bench::median(anchor));
        }
        bench::report("run_now of a task answered in one turn, beside a chat message with the same prompt and answer to "
                      "its done event (median of 5 per round)",
                      "ms", 1000, now_s, chat_s, 1.2);
    }
    std::fflush(stdout);
    bench::stop(run);
    // _Exit runs no destructor: the program's data directory goes here.
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    std::_Exit(0);
}
