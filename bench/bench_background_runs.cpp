// The assistant's background runs through the real program (run it inside
// `unshare -n`: it takes the fixed port 18790), each beside a chat-window
// message measured in the same run, in alternating rounds:
// 1. a fired alert (a TCP-connect indicator saved for a job device: its
//    first sample, taken at once, fires and inserts the alert row) to the
//    alert model's first request at the peer, beside a chat message (type 60)
//    to its first request; the save of an indicator without diagnosis is
//    shown as the firing's own share;
// 2. run_now of a plan task answered in one model turn, to its answer, beside
//    a chat message with the same prompt and answer, to its done event (63).
// usage: bench_background_runs [rounds]
#include <chrono>
#include <cstdio>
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

    // 1. Alert to the alert model's first request.
    std::vector<double> alert_ms, chat_first_ms, fire_ms;
    std::size_t conclusions = 0;
    for (int r = 0; r <= rounds; ++r) {
        std::vector<double> ours, anchor, fired;
        for (int i = 0; i < per_round; ++i) {
            const std::string diagnosed = program.job_device();
            const std::string silent = program.job_device();
            const std::size_t seen = quiet(peer);
            auto t = Clock::now();
            program.watch(diagnosed, 1);
            await_request(peer, seen);
            ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            concluded(conclusions++);
            t = Clock::now();
            program.watch(silent, 0);
            fired.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            double first = 0, done = 0;
            chat_message(first, done);
            anchor.push_back(first);
        }
        if (r == 0) continue;  // warm-up
        alert_ms.push_back(bench::median(ours) / 1000);
        chat_first_ms.push_back(bench::median(anchor) / 1000);
        fire_ms.push_back(bench::median(fired));
    }
    bench::report("alert (an indicator saved, its first sample fires) to the alert model's first request, beside a "
                  "chat message (60) to its first request (median of 5 per round)",
                  "ms", 1000, alert_ms, chat_first_ms, 1.3);
    std::printf("  the save alone (an indicator without diagnosis, its alert fired too), median per round:");
    for (double f : fire_ms) std::printf(" %.2f", f);
    std::printf(" ms\n\n");

    // 2. run_now beside a chat message with the same prompt and answer.
    const std::string task = program.task();
    const std::string auth = std::string("authorization: Bearer ") + kToken + "\r\n";
    std::vector<double> now_s, chat_s;
    for (int r = 0; r <= rounds; ++r) {
        std::vector<double> ours, anchor;
        for (int i = 0; i < per_round; ++i) {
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
    std::fflush(stdout);
    bench::stop(run);
    std::_Exit(0);
}
