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
#include "ai/tools/common/tool_log_list.hpp"
#include "base/runtime.hpp"
#include "platform/module/shell/client_shell.hpp"
#include "platform/module/shell/sandbox.hpp"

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
    const double grep_s = seconds_of([&] {
        FILE* p = ::popen(("grep -c -i timeout '" + file.string() + "'").c_str(), "r");
        char buf[64] = {};
        grep_count = std::fgets(buf, sizeof buf, p) ? buf : "";
        ::pclose(p);
        if (!grep_count.empty() && grep_count.back() == '\n') grep_count.pop_back();
    });
    std::uint64_t total = 0;
    const double tool_s = seconds_of([&] { total = ToolLogList::read_file(file, {"timeout"}, 0, 10).total; });
    const long base_kib = peak_kib_in_child([] {});
    const long peak_kib = peak_kib_in_child([&] { ToolLogList::read_file(file, {"timeout"}, 0, 100); });
    std::printf("log read 200 MiB: tool %.3f s, grep -c -i %.3f s, ratio %.2f (matches %llu, grep %s)\n", tool_s, grep_s,
                tool_s / grep_s, static_cast<unsigned long long>(total), grep_count.c_str());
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
    const double anchor = seconds_of([&] {
        for (const auto& item : items) sink += format_line(item, 800).value_or("").size();
    }, 5);
    const double search = seconds_of([&] {
        sink += render_chat_history(items, ChatHistoryScope::Search, 8, std::string("nginx host-19998")).size();
    }, 5);
    std::printf("history search 20000 items: %.4f s, format_line of each %.4f s, ratio %.2f (%zu)\n", search, anchor,
                search / anchor, sink % 10);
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
    const int rounds = 50;
    const double plain = seconds_of([&] { wait(ClientShell::spawn(config, "true", nothing)); }, rounds);
    double boxed = 0;
    try {
        boxed = seconds_of([&] { wait(ClientShell::spawn_readonly(config, "true", SandboxSpec{}, nothing)); }, rounds);
    } catch (const SandboxUnavailable& e) {
        std::printf("sandbox unavailable: %s\n", e.what());
        return;
    }
    std::printf("sandboxed true: %.2f ms, plain start %.2f ms, ratio %.2f\n", boxed * 1000, plain * 1000, boxed / plain);
}

}  // namespace

int main() {
    log_reader();
    history_search();
    sandbox_start();
    return 0;
}
