// What the document-tool benchmarks share: wall times of single calls, the
// report of two medians and their ratio, and an awaitable run to its end on
// the runtime.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/tools/tool_base.hpp"
#include "base/runtime.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double ms_of(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline void report_medians(const char* name, const char* anchor, std::vector<double> ours, std::vector<double> theirs) {
    const double a = median(std::move(ours)), b = median(std::move(theirs));
    std::printf("%s: %.1f ms beside %s %.1f ms: %.2fx\n", name, a, anchor, b, a / b);
}

template <class T>
T wait(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(task), boost::asio::use_future).get();
}

// A fresh folder of the run with the data directory inside it.
inline std::filesystem::path work_dir(const std::string& tag) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("VELMORA_DATA_DIR", (dir / "data").c_str(), 1);
    return dir;
}

// One call of a wrapped tool, waited for; its outcome is dropped.
inline void call_tool(const std::shared_ptr<kiln_agent::DynamicTool>& tool, const std::string& args, RunContextRef run) {
    wait([](std::shared_ptr<kiln_agent::DynamicTool> t, std::string a, RunContextRef r) -> boost::asio::awaitable<int> {
        kiln_agent::ToolContext tc;
        tc.insert(std::move(r));
        (void)co_await t->execute(std::move(a), tc);
        co_return 0;
    }(tool, args, std::move(run)));
}

}  // namespace velmora::bench
