// Shared by the terminal output benchmarks: counting output bytes in the
// socket packets, and the anchor rate of a bare PTY.
#pragma once

#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::bench {

// Eight characters at a time: a reader of frames this slow would be the
// limit of what it measures (about four characters come per output byte).
inline std::size_t count_commas(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // Bytes equal to ',' become zero; the digits and ',' are all below
        // 0x80, so the zero test has no false hits.
        auto x = w ^ (ones * ',');
        auto zero = ~(((x & ~high) + ~high) | x) & high;
        n += static_cast<std::size_t>(((zero >> 7) * ones) >> 56);
    }
    for (; i < s.size(); ++i) n += s[i] == ',';
    return n;
}

// Bytes carried by one outbound packet of `type` (its payload array's
// length), counted in one pass over the packet.
inline std::size_t output_bytes(std::string_view packet, int type) {
    auto at = packet.find("\"payload\":[");
    if (at == std::string_view::npos) return 0;
    // The envelope's head comes before the payload.
    auto type_key = "\"type\":" + std::to_string(type) + ",";
    if (packet.substr(0, at).find(type_key) == std::string_view::npos) return 0;
    auto begin = at + 11;
    auto end = packet.find(']', begin);
    if (end == std::string_view::npos) end = packet.size();
    if (end == begin) return 0;
    return count_commas(packet.substr(begin, end - begin)) + 1;
}

// How the anchor's terminal is set: raw, or as a shell's terminal is (output
// processing on, so that each "\n" goes out as "\r\n").
enum class PtyMode { raw, cooked };

inline double cpu_ms(const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// CPU of one plain PTY read: the writing side (the shell and its cat) and
// the reading thread, in ms, and how often the reader was put off its CPU.
struct PtyCost {
    double writer_ms = 0;
    double reader_ms = 0;
    long reader_switches = 0;
};

// Reads `path` through a PTY running cat, with nothing else in the way.
inline double plain_pty_mib_s(const std::filesystem::path& path, std::size_t expected, PtyMode mode = PtyMode::raw,
                              PtyCost* cost = nullptr) {
    int master = -1;
    winsize ws{50, 200, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::string stty = mode == PtyMode::raw ? "stty raw -echo" : "stty -echo";
        execl("/bin/sh", "sh", "-c", (stty + "; sleep 0.2; cat '" + path.string() + "'").c_str(), nullptr);
        _exit(127);
    }
    std::vector<char> buf(65536);
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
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
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    close(master);
    rusage child{};
    wait4(pid, nullptr, 0, &child);
    if (cost) {
        cost->writer_ms = cpu_ms(child);
        cost->reader_ms = cpu_ms(after) - cpu_ms(before);
        cost->reader_switches = after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw;
    }
    return static_cast<double>(got) / (1 << 20) / secs;
}

}  // namespace velmora::bench
