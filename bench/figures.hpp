// Small pieces the benchmarks share: timing a command, the median of rounds,
// the machine's load beside the figures, and a large file of random bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bench {

// Wall time of a shell command; a failure is reported, not fatal.
inline double run_seconds(const std::string& cmd) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The lowest and the highest of the rounds.
inline std::pair<double, double> range(const std::vector<double>& v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return {*lo, *hi};
}

// The 1, 5 and 15 minute load averages: other work on the machine moves the figures.
inline std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// `mib` MiB of seeded random bytes: the same file every run, and nothing to compress.
inline void write_random_file(const std::filesystem::path& path, std::size_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

}  // namespace velmora::bench
