// Shared by the terminal output benchmarks: counting output bytes in the
// socket packets, and the anchor rate of a bare PTY.
#pragma once

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// Bytes carried by one outbound packet of `type` (its payload array's
// length), counted in one pass over the packet.
inline std::size_t output_bytes(std::string_view packet, int type) {
    auto at = packet.find("\"payload\":[");
    if (at == std::string_view::npos) return 0;
    // The envelope's head comes before the payload.
    auto type_key = "\"type\":" + std::to_string(type) + ",";
    if (packet.substr(0, at).find(type_key) == std::string_view::npos) return 0;
    auto begin = at + 11;
    if (begin < packet.size() && packet[begin] == ']') return 0;
    std::size_t commas = 0;
    for (auto i = begin; i < packet.size() && packet[i] != ']'; ++i) commas += packet[i] == ',';
    return commas + 1;
}

// How the anchor's terminal is set: raw, or as a shell's terminal is (output
// processing on, so that each "\n" goes out as "\r\n").
enum class PtyMode { raw, cooked };

// Reads `path` through a PTY running cat, with nothing else in the way.
inline double plain_pty_mib_s(const std::filesystem::path& path, std::size_t expected, PtyMode mode = PtyMode::raw) {
    int master = -1;
    winsize ws{50, 200, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::string stty = mode == PtyMode::raw ? "stty raw -echo" : "stty -echo";
        execl("/bin/sh", "sh", "-c", (stty + "; sleep 0.2; cat '" + path.string() + "'").c_str(), nullptr);
        _exit(127);
    }
    std::vector<char> buf(65536);
    std::size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    bool started = false;
    while (got < expected) {
        auto n = read(master, buf.data(), buf.size());
        if (n <= 0) break;
        if (!started) {
            start = std::chrono::steady_clock::now();
            started = true;
        }
        got += static_cast<std::size_t>(n);
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(master);
    waitpid(pid, nullptr, 0);
    return static_cast<double>(got) / (1 << 20) / secs;
}

}  // namespace velmora::bench
