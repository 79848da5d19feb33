// One `console.log(1)` through the in-process JavaScript runtime (a fresh
// engine, every stage: the shims, docx, PptxGenJS, the arguments, the
// script, and the event loop) beside `node -e` evaluating the same two
// bundles and line, spawned in the same run. Alternating rounds.
// usage: bench_js_runtime [rounds]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/tools/script/js_assets.hpp"
#include "ai/tools/script/js_runtime.hpp"
#include "base/runtime.hpp"
#include "figures.hpp"
#include "local_shell_bench.hpp"
#include "rounds.hpp"

using namespace velmora;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::err);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    constexpr int kRuns = 5;
    runtime::start();
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-js-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "docx.js", std::ios::binary) << js_assets::kDocx;
    std::ofstream(dir / "pptx.js", std::ios::binary) << js_assets::kPptx;
    // Each bundle evaluated as a script of its own in a global scope without
    // the module globals `node -e` sets (the engine's is bare too: the bundles
    // then define their globals), then the line.
    const std::string node = "node -e \"const vm = require('vm'), fs = require('fs'); delete globalThis.module; "
                             "delete globalThis.exports; delete globalThis.require; for (const f of ['" +
                             (dir / "docx.js").string() + "', '" + (dir / "pptx.js").string() +
                             "']) vm.runInThisContext(fs.readFileSync(f, 'utf8'), { filename: f }); console.log(1)\" "
                             "> /dev/null 2> /dev/null";
    ChunkCallback sink = [](std::string) -> boost::asio::awaitable<void> { co_return; };

    std::vector<double> ours, anchor;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(bench::seconds([&] {
                           for (int i = 0; i < kRuns; ++i) {
                               auto line = bench::on_runtime(js_runtime::execute(
                                   "console.log(1)", dir.string(), std::nullopt, sink, CancelToken{}, CancelToken{},
                                   std::chrono::seconds(600)));
                               if (line != "exit_code=0 runtime=js") {
                                   std::fprintf(stderr, "run: %s\n", line.c_str());
                                   std::abort();
                               }
                           }
                       }) /
                       kRuns);
        anchor.push_back(bench::seconds([&] {
                             for (int i = 0; i < kRuns; ++i) bench::run_seconds(node);
                         }) /
                         kRuns);
    }
    bench::report("console.log(1) in a fresh in-process engine with every stage, beside node -e of the two bundles",
                  "ms", 1000, ours, anchor, 1.5);
    fs::remove_all(dir);
    std::fflush(stdout);
    std::_Exit(0);
}
