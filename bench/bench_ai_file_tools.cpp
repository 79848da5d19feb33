// The local file tools: one file_read call of 20 files of 2 MiB through the
// output wrapper beside `nl -ba` over the same files into /dev/null. Rounds
// alternate the two sides; the figure is the ratio of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ai/tools/common/tool_file_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    runtime::start();
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-files-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    nlohmann::json files = nlohmann::json::array();
    std::string names;
    for (int f = 0; f < 20; ++f) {
        const fs::path p = dir / ("f" + std::to_string(f) + ".txt");
        std::ofstream out(p, std::ios::binary);
        std::size_t size = 0;
        for (int line = 0; size + 80 < 2097152; ++line) {
            std::string text = "    value_" + std::to_string(line) + " = compute(alpha, beta, gamma); // 注释 line\n";
            out << text;
            size += text.size();
        }
        files.push_back({{"path", p.string()}});
        names += " '" + p.string() + "'";
    }
    const auto tool = ToolFileRead(std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
    const std::string args = nlohmann::json{{"files", files}}.dump();
    auto strand = boost::asio::make_strand(runtime::io());
    std::vector<double> ours, anchor;
    for (int round = 0; round < 9; ++round) {
        auto t0 = Clock::now();
        kiln_agent::ToolContext ctx;
        auto out = boost::asio::co_spawn(strand, tool.execute(args, ctx), boost::asio::use_future).get();
        if (out.error) {
            std::fprintf(stderr, "file_read failed: %s\n", out.error->message().c_str());
            return 1;
        }
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        t0 = Clock::now();
        if (std::system(("nl -ba" + names + " > /dev/null").c_str()) != 0) return 1;
        anchor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double a = median(ours), b = median(anchor);
    std::printf("file_read of 20 files of 2 MiB through the wrapper, 9 alternating rounds\n"
                "  ours:   median %.1f ms\n  anchor: median %.1f ms (nl -ba over the same files to /dev/null)\n"
                "  ratio:  %.2fx\n",
                a, b, a / b);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
