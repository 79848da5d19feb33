// The log reader, the chat-history search and the read-only start, each
// beside an anchor measured in the same run:
// - a 200 MiB daily log read with a one-word keyword, beside `grep -c -i`,
//   with the reader's peak memory measured in a child process;
// - a search over 20,000 chat items, beside one `format_line` of every item;
// - a sandboxed `true` from start to exit, beside a plain start.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ai/memory/chat_item_format.hpp"
#include "ai/tools/conversation/tool_log_list.hpp"
#include "base/runtime.hpp"
#include "platform/module/shell/client_shell.hpp"
#include "sandbox/sandbox.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<void()>& fn, int rounds = 1) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) fn();
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// Runs `fn` in a child and gives its peak resident size in KiB.
long peak_kib_in_child(const std::function<void()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

void log_reader() {
    const fs::path dir = fs::temp_directory_path() / ("bench-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "velmora_2026-12-28.log";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937 rng(7);
        const char* tags[] = {"[ai]", "[ssh]", "[web]", "[mcp]", "[system]"};
        std::uint64_t written = 0;
        char line[256];
        while (written < (200ull << 20)) {
            const unsigned r = rng();
            const int n = std::snprintf(line, sizeof line,
                                        "[2026-12-28 10:%02u:%02u.000] [velmora] [info] %s request %u handled in %u ms%s\n",
                                        r % 60, (r >> 8) % 60, tags[r % 5], r, r % 997, r % 100 == 0 ? " Timeout" : "");
            out.write(line, n);
            written += static_cast<std::uint64_t>(n);
        }
    }
    std::string grep_count;
    std::uint64_t total = 0;
    std::vector<double> ours, anchor;
    for (int r = 0; r < bench::rounds_from_env(5); ++r) {
        anchor.push_back(seconds_of([&] {
            FILE* p = ::popen(("grep -c -i timeout '" + file.string() + "'").c_str(), "r");
            char buf[64] = {};
            grep_count = std::fgets(buf, sizeof buf, p) ? buf : "";
            ::pclose(p);
            if (!grep_count.empty() && grep_count.back() == '\n') grep_count.pop_back();
        }));
        ours.push_back(seconds_of([&] { total = ToolLogList::read_file(file, {"timeout"}, 0, 10).total; }));
    }
    bench::report("select_all_log of a 200 MiB daily file, one keyword, beside grep -c -i", "ms", 1e3, ours, anchor, 3);
    const long base_kib = peak_kib_in_child([] {});
    const long peak_kib = peak_kib_in_child([&] { ToolLogList::read_file(file, {"timeout"}, 0, 100); });
    std::printf("log read matches %llu, grep %s\n", static_cast<unsigned long long>(total), grep_count.c_str());
    std::printf("log read peak memory: %ld KiB (an empty child: %ld KiB)\n", peak_kib, base_kib);
    fs::remove_all(dir);
}

void history_search() {
    std::vector<entity::ai_chat_item::Model> items;
    for (int i = 0; i < 20000; ++i) {
        entity::ai_chat_item::Model m;
        m.id = std::to_string(i);
        m.chat_id = "c";
        m.timestamp = i;
        if (i % 2 == 0) {
            m.type = 65;
            m.context = {{"message", "please check host-" + std::to_string(i) + " disk usage and the nginx config"}};
        } else {
            m.type = 71;
            m.context = {{"delta", "checked host-" + std::to_string(i) + ": /var/log is at 81%, nginx reloaded fine"}};
        }
        items.push_back(std::move(m));
    }
    std::size_t sink = 0;
    std::vector<double> ours, anchor;
    for (int r = 0; r < bench::rounds_from_env(9); ++r) {
        anchor.push_back(seconds_of([&] {
            for (const auto& item : items) sink += format_line(item, 800).value_or("").size();
        }, 5));
        ours.push_back(seconds_of([&] {
            sink += render_chat_history(items, ChatHistoryScope::Search, 8, std::string("nginx host-19998")).size();
        }, 5));
    }
    bench::report("chat_history search of 20,000 items beside one format_line of every item", "ms", 1e3, ours, anchor, 2);
    if (sink == 0) std::printf("\n");
}

void sandbox_start() {
    runtime::start();
    ConfigShell cfg;
    cfg.shell_descr.shell_id = "linux.sh";
    cfg.shell_descr.exe = "/bin/sh";
    const Shared<ConfigShell> config(cfg);
    auto nothing = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    auto wait = [](ShellProcess p) {
        std::promise<void> done;
        auto f = done.get_future();
        boost::asio::co_spawn(runtime::io(), [p, &done]() -> boost::asio::awaitable<void> {
            co_await p.wait_exit();
            done.set_value();
        }, boost::asio::detached);
        f.wait();
    };
    constexpr int kStarts = 50;
    std::vector<double> ours, anchor;
    try {
        for (int r = 0; r < bench::rounds_from_env(5); ++r) {
            anchor.push_back(seconds_of([&] { wait(ClientShell::spawn(config, "true", nothing)); }, kStarts));
            ours.push_back(seconds_of([&] { wait(ClientShell::spawn_readonly(config, "true", SandboxSpec{}, nothing)); },
                                      kStarts));
        }
    } catch (const SandboxUnavailable& e) {
        std::printf("sandbox unavailable: %s\n", e.what());
        return;
    }
    bench::report("a sandboxed `true` from start to exit beside a plain start", "ms", 1e3, ours, anchor, 3);
}

}  // namespace

int main() {
    log_reader();
    history_search();
    sandbox_start();
    return 0;
}
