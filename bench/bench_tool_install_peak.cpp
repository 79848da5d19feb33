// The peak resident size of the real program while the tool installer
// downloads, beside the body's size; anchor: the program's own idle peak in
// the same run. Bodies come from tests/peers/tool_mirror.py without a length,
// so the program reads each until it ends or passes the 256 MiB cap: under
// the cap the digest (not pinned) refuses it, over it the cap does. The
// download is asked for by an MCP server launched with `uvx` where no `uvx`
// is on PATH. Run it in a network namespace of its own (it uses the
// program's fixed port).
// usage: bench_tool_install_peak
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ai/tools/install/external_tool.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "support/process_peer.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = velmora::bench;
namespace et = velmora::external_tool;
using namespace std::chrono_literals;

// A field of /proc/{pid}/status in KiB ("VmRSS", "VmHWM").
double status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
    }
    return 0;
}

std::string peer_script(const char* name) { return std::string(VELMORA_SOURCE_DIR) + "/tests/peers/" + name; }

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench-tool-install-peak-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string asset = et::asset_name(velmora::ExternalTool::Uv, et::build_platform());
    const fs::path served = dir / "served";
    fs::create_directories(served / "uv");

    velmora::test::ProcessPeer mirror({"python3", peer_script("tool_mirror.py"), served.string()});
    velmora::test::ProcessPeer account({"python3", peer_script("account_service.py")});
    const std::string mirror_port = mirror.first_line(), account_port = account.first_line();
    if (mirror_port.empty() || account_port.empty()) {
        std::fprintf(stderr, "a peer did not start\n");
        return 1;
    }
    const std::string account_base = "http://127.0.0.1:" + account_port;
    const std::string publish = "curl -s -o /dev/null -X POST " + account_base +
                                "/__control/config -H 'Content-Type: application/json' -d '{\"toolMirrorUrl\":\"http://127.0.0.1:" +
                                mirror_port + "/unsized\"}'";
    if (std::system(publish.c_str()) != 0) return 1;
    // The program's PATH has no uvx (the peers above kept theirs).
    ::setenv("PATH", "/usr/sbin", 1);

    std::printf("%-10s %14s %14s %14s %8s\n", "body MiB", "idle peak MiB", "peak MiB", "growth MiB", "ratio");
    for (const std::uintmax_t mib : {64, 200, 1024}) {
        // Sparse: serving it costs no disk.
        const fs::path body = served / "uv" / asset;
        std::ofstream(body).close();
        fs::resize_file(body, mib << 20);
        const fs::path data = dir / ("data-" + std::to_string(mib));
        auto run = bench::start(data, bench::program_binary(), account_base);
        if (!bench::wait_ready(run.out)) return 1;
        bench::drain_output(run);
        std::this_thread::sleep_for(1s);
        const double idle = status_kib(run.pid, "VmHWM") / 1024.0;
        {
            bench::ProgramHttp http;
            http.post("/ai_mcp_server/insert",
                      R"({"id":"","sort":0,"name":"uv","enabled":true,"transport":0,"command":"uvx",)"
                      R"("args":"[\"some-server\"]","env":null,"url":null,"headers":null,"timeout_secs":30})");
            // The download has ended once its error is the connection's.
            for (int i = 0; i < 600; ++i) {
                const auto listed = http.get("/ai_mcp_server/list_runtime");
                if (listed.find("sha256 mismatch") != std::string::npos ||
                    listed.find("body exceeds") != std::string::npos) {
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
        }
        const double peak = status_kib(run.pid, "VmHWM") / 1024.0;
        std::printf("%-10ju %14.1f %14.1f %14.1f %8.2f\n", mib, idle, peak, peak - idle, peak / idle);
        bench::stop(run);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
