// Alternating rounds of ours and an anchor: an awaitable run to its end on a
// private loop, the wall time of one call, and the per-round report with the
// median and range of the ratios.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "figures.hpp"

namespace velmora::bench {

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}
template <class T>
T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    run([](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
        o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
}

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User and system time of every thread of this process so far.
inline double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The process's CPU time while `f` runs, which a loaded machine stretches
// less than the wall time.
template <class F>
double cpu_seconds(F&& f) {
    const double t0 = process_cpu_seconds();
    f();
    return process_cpu_seconds() - t0;
}

// How many rounds to run: VELMORA_BENCH_ROUNDS when set, else `fallback`.
inline int rounds_from_env(int fallback) {
    const char* n = std::getenv("VELMORA_BENCH_ROUNDS");
    return n ? std::max(1, std::atoi(n)) : fallback;
}

// `rounds` rounds of `calls` calls of ours and of the anchor, each round's
// time per call appended to `o` and `a`; ours runs first in odd rounds and
// the anchor first in even ones, so neither always meets the warmer caches
// or the quieter machine. Ends early once `failed()`.
template <class Ours, class Anchor, class Failed>
void alternate(int rounds, int calls, Ours&& ours, Anchor&& anchor, Failed&& failed, std::vector<double>& o,
               std::vector<double>& a) {
    auto per_call = [calls](auto& f) {
        return seconds([&] {
                   for (int i = 0; i < calls; ++i) f();
               }) /
               calls;
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            o.push_back(per_call(ours));
            a.push_back(per_call(anchor));
        } else {
            a.push_back(per_call(anchor));
            o.push_back(per_call(ours));
        }
        if (failed()) return;
    }
}
template <class Ours, class Anchor>
void alternate(int rounds, int calls, Ours&& ours, Anchor&& anchor, std::vector<double>& o, std::vector<double>& a) {
    alternate(rounds, calls, ours, anchor, [] { return false; }, o, a);
}

// Alternation call by call: each round has `calls` pairs of one call of ours
// and one of the anchor, the order switched pair by pair, each call timed
// alone, so a change of load falls on both sides of a pair. Each round's time
// per call is appended to `o` and `a` as `alternate` gives it, and each
// pair's ratio (ours over the anchor) to `pairs`.
template <class Ours, class Anchor>
void alternate_calls(int rounds, int calls, Ours&& ours, Anchor&& anchor, std::vector<double>& o,
                     std::vector<double>& a, std::vector<double>& pairs) {
    for (int r = 0; r < rounds; ++r) {
        double ours_sum = 0, anchor_sum = 0;
        for (int i = 0; i < calls; ++i) {
            double t_ours, t_anchor;
            if ((r * calls + i) % 2 == 0) {
                t_ours = seconds(ours);
                t_anchor = seconds(anchor);
            } else {
                t_anchor = seconds(anchor);
                t_ours = seconds(ours);
            }
            ours_sum += t_ours;
            anchor_sum += t_anchor;
            pairs.push_back(t_ours / t_anchor);
        }
        o.push_back(ours_sum / calls);
        a.push_back(anchor_sum / calls);
    }
}

// Whether the part `name` runs: every part without arguments, else only those
// the arguments name (as when profiling one).
inline bool wanted(int argc, char** argv, std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
        if (name == argv[i]) return true;
    return false;
}

// Per round: ours and the anchor, each per operation, scaled to `unit`;
// with `pairs` (from `alternate_calls`) also the median of the pairs' ratios
// and the middle half of them.
inline void report(const char* what, const char* unit, double scale, const std::vector<double>& ours,
                   const std::vector<double>& anchor, double aim, std::vector<double> pairs = {}) {
    std::vector<double> ratios;
    std::printf("%s\n", what);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        ratios.push_back(ours[i] / anchor[i]);
        std::printf("  round %zu: ours %9.2f %s, anchor %9.2f %s, ratio %.2f\n", i + 1, ours[i] * scale, unit,
                    anchor[i] * scale, unit, ratios.back());
    }
    auto sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  ratio median %.2f, range %.2f..%.2f (aim <= %.2f), load %s\n", sorted[sorted.size() / 2],
                sorted.front(), sorted.back(), aim, loadavg().c_str());
    if (!pairs.empty()) {
        std::sort(pairs.begin(), pairs.end());
        const std::size_t n = pairs.size();
        std::printf("  paired calls: ratio median %.3f over %zu pairs, middle half %.3f..%.3f (aim <= %.2f)\n",
                    pairs[n / 2], n, pairs[n / 4], pairs[(3 * n) / 4], aim);
    }
    std::printf("\n");
}

}  // namespace velmora::bench
