// Bridged tool calls from a script, where the user meets them: a chat turn
// through the real program (run it inside `unshare -n`: it takes the fixed
// port 18790) whose model loads and calls "script_run" (Python, tools on, Silent) with a
// script that times, in alternating rounds, 200 sequential
// `tools.shell_process_list()` calls beside 200 posts of the same client code
// with an unknown token. The script prints its rounds; they come back in the
// tool's result, which the model peer receives in the next request.
// usage: bench_tool_bridge [rounds]
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "chat_bench.hpp"
#include "core/temp_dir.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "rounds.hpp"
#include "socket_bench.hpp"

using namespace velmora;
using Json = nlohmann::json;

namespace {

std::string script(int rounds) {
    return "import os, time\n"
           "real = os.environ['VELMORA_TOOL_BRIDGE_TOKEN']\n"
           "for r in range(" +
           std::to_string(rounds + 1) +
           "):\n"
           "    t = time.perf_counter()\n"
           "    for i in range(200): tools.shell_process_list()\n"
           "    ours = time.perf_counter() - t\n"
           "    os.environ['VELMORA_TOOL_BRIDGE_TOKEN'] = 'unknown-token'\n"
           "    t = time.perf_counter()\n"
           "    for i in range(200):\n"
           "        try: tools.shell_process_list()\n"
           "        except RuntimeError: pass\n"
           "    anchor = time.perf_counter() - t\n"
           "    os.environ['VELMORA_TOOL_BRIDGE_TOKEN'] = real\n"
           "    if r > 0: print('ROUND %.6f %.6f' % (ours, anchor))\n";
}

// The text of the tool results in a model request.
std::string tool_text(const std::string& body) {
    std::string out;
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& m : j["messages"]) {
        if (m.value("role", "") == "tool") out += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    runtime::start();
    test::TempDir tmp;
    test::ModelPeer peer;
    peer.set_no_delay(true);
    bench::script_chat(peer, 0);
    // The script tool is loaded by a search first, as the model does.
    peer.script_for(bench::kMainKey,
                    {bench::tool_call_answer("tool_search", {{"query", "script_run"}, {"limit", 1}}, "call_s"),
                     bench::tool_call_answer("script_run", {{"runtime", "python"}, {"tools", true}, {"code", script(rounds)}}),
                     test::streamed_answer({"done"})});
    auto run = bench::start(tmp.path() / "data");
    if (!bench::wait_ready(run.out)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    bench::drain_output(run);
    bench::ProgramHttp http;
    Json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
    const std::string provide = Json::parse(http.post("/ai_provide/insert", row.dump()))["data"]["id"];
    const std::string chat =
        Json::parse(http.post("/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})"))["data"]["id"];
    bench::SocketClient client(bench::ProgramHttp::kPort);
    client.read();  // connect ack
    client.write(bench::agent_packet(64, {{"aiChatId", chat}}));
    client.write(bench::agent_packet(
        60, {{"message", "time the bridge"}, {"aiChatId", chat}, {"aiProvideId", provide}, {"confirmMode", 2}}));
    while (bench::event_type(client.read_view()) != 63) {
    }
    std::string result;
    for (const auto& r : peer.requests_for(bench::kMainKey)) result = tool_text(r.body);
    std::vector<double> ours, anchor;
    std::istringstream lines(result);
    for (std::string line; std::getline(lines, line);) {
        double a = 0, b = 0;
        if (std::sscanf(line.c_str(), "ROUND %lf %lf", &a, &b) == 2) {
            ours.push_back(a / 200);
            anchor.push_back(b / 200);
        }
    }
    if (ours.empty()) {
        std::fprintf(stderr, "no rounds in the tool result:\n%s\n", result.c_str());
        return 1;
    }
    bench::report("bridged shell_process_list from a Python script_run, beside posts with an unknown token (200 each)",
                  "ms", 1000, ours, anchor, 3.0);
    std::fflush(stdout);
    bench::stop(run);
    std::_Exit(0);
}
