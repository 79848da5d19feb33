// A background process's wake pattern over 10 MB of log lines, one line in
// 1000 matching: the output arrives in 1 MiB pieces and `match_regex_lines`
// tests the new complete lines after each, as the watcher does; beside
// `grep -E` of the same pattern over the same text in a file, spawned in the
// same run. Alternating rounds.
// usage: bench_wake_patterns [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "base/runtime.hpp"
#include "figures.hpp"
#include "local_shell_bench.hpp"
#include "rounds.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPattern = "ERROR worker-[0-9]+ .*(timeout|refused)";
constexpr std::size_t kPiece = std::size_t(1) << 20;

// About 10 MB of lines of about 100 bytes; every 1000th an error line.
std::string log_text() {
    std::string text;
    char line[160];
    for (int i = 0; text.size() < 10'000'000; ++i) {
        const int n =
            i % 1000 == 999
                ? std::snprintf(line, sizeof line,
                                "2026-12-28T12:%02d:%02d.%03dZ ERROR worker-%d request id=%08d failed: timeout after 30s\n",
                                i / 60000 % 60, i / 1000 % 60, i % 1000, i % 16, i)
                : std::snprintf(line, sizeof line,
                                "2026-12-28T12:%02d:%02d.%03dZ INFO  worker-%d handled request id=%08d in %d ms, 200 OK\n",
                                i / 60000 % 60, i / 1000 % 60, i % 1000, i % 16, i, i % 97);
        text.append(line, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::err);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    runtime::start();
    const std::string text = log_text();
    const auto file = std::filesystem::temp_directory_path() / ("velmora-bench-wake-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << text;
    auto compiled = WakeRegex::compile(kPattern);
    if (!std::holds_alternative<WakeRegex>(compiled)) {
        std::fprintf(stderr, "pattern: %s\n", std::get<std::string>(compiled).c_str());
        return 1;
    }
    const WakeRegex pattern = std::get<WakeRegex>(std::move(compiled));
    auto proc = ClientShell::spawn(bench::sh(), "true", [](std::string) -> boost::asio::awaitable<void> { co_return; });
    bench::on_runtime(proc.wait_exit());

    std::vector<double> ours, anchor;
    std::size_t matched_lines = 0;
    for (int r = 0; r < rounds; ++r) {
        // A fresh entry each round; only the matching is timed, not the arrival.
        ShellProcessEntry entry(proc);
        std::uint64_t cursor = 0;
        double spent = 0;
        std::size_t lines = 0;
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            {
                std::lock_guard lock(entry.output_buf->mu);
                entry.output_buf->append(text.substr(at, kPiece));
            }
            const auto t = Clock::now();
            auto m = local_shell_wake::match_regex_lines(entry, pattern, cursor);
            spent += std::chrono::duration<double>(Clock::now() - t).count();
            cursor = m.cursor;
            if (m.lines) lines += static_cast<std::size_t>(std::count(m.lines->begin(), m.lines->end(), '\n')) + 1;
        }
        ours.push_back(spent);
        matched_lines = lines;
        anchor.push_back(bench::run_seconds("grep -E '" + std::string(kPattern) + "' '" + file.string() + "' > /dev/null"));
    }
    std::printf("%zu bytes, %zu matching lines found by the watcher\n", text.size(), matched_lines);
    bench::report("match_regex_lines over 10 MB in 1 MiB pieces, beside grep -E over the file (spawned)", "ms", 1000,
                  ours, anchor, 3.0);
    std::filesystem::remove(file);
    return 0;
}
