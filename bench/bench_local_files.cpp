// Local file routes of the real program (run it inside `unshare -n`: it takes
// the fixed port 18790), each beside its command-line anchor in the same run,
// rounds alternating:
// 1. /system/diagnostics/export with 50 MiB of recent logs beside
//    `zip -q -r` of the same folder;
// 2. /file_edit/write of 2,000,000 bytes (a 2 MiB body is over the body
//    limit once escaped) beside `cp` to a temporary name plus `mv`;
// 3. /system/copy_local_into of 100 files of 1 MiB beside one `cp` of them.
// usage: bench_local_files [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "program_http.hpp"
#include "program_run.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Times three file routes of the running program against shell commands that do the same work, and
// prints the median of each pair with its ratio. All input is made under one temporary root before
// the program starts on root/data. Each round then times a route and, right after it, its command,
// so both see similar machine conditions. A failed route or command aborts the run, so a failure
// cannot pass as a fast round. The program is stopped before the root is removed.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts its own copy, so the caller's samples keep their round order. With 5 values it returns
// index 2, the true middle; with 4 it also returns index 2, the upper of the two middle values,
// not their mean. It needs at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Blocks until the command ends, so a time taken around it also includes starting the shell.
void shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::abort();
    }
}

// Log-like text: lines differ, so it compresses as logs do, not as zeros.
std::string log_text(std::size_t bytes, int seed) {
    std::string out;
    // A line is under 128 bytes, so the one that crosses the limit still fits without a
    // reallocation.
    out.reserve(bytes + 128);
    for (int i = 0; out.size() < bytes; ++i) {
        out += "[2026-12-28 10:00:" + std::to_string(i % 60) + "." + std::to_string((i * 7919 + seed) % 1000) +
               "] [velmora] [info] [collect] job=" + std::to_string((i * 31 + seed) % 10007) +
               " value=" + std::to_string((i * 131 + seed) % 99991) + " ok\n";
    }
    // The loop stops after a whole line and may overshoot; the cut gives the exact size, usually
    // in the middle of the last line.
    out.resize(bytes);
    return out;
}

void expect_ok(const std::string& body) {
    // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
    // so fails below; an object without "code" reads as 0 and fails too.
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_object() || j.value("code", 0) != 200) {
        std::fprintf(stderr, "route failed: %s\n", body.c_str());
        std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const fs::path root = fs::temp_directory_path() / ("velmora-bench-files-" + std::to_string(::getpid()));
    const fs::path data = root / "data", work = root / "work";
    fs::create_directories(data / "logs");
    fs::create_directories(work);
    // Ten files of 5 << 20 = 5,242,880 bytes make the 50 MiB. Each stream is a temporary that
    // closes at the end of its statement, so the logs are complete before the program starts.
    for (int i = 0; i < 10; ++i) std::ofstream(data / "logs" / ("velmora." + std::to_string(i) + ".log")) << log_text(5 << 20, i);
    const fs::path sources = work / "sources";
    fs::create_directories(sources);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back((sources / ("f" + std::to_string(i) + ".bin")).string());
        std::ofstream(names.back(), std::ios::binary) << log_text(1 << 20, 100 + i);
    }
    const std::string edit_text = log_text(2000000, 7);
    std::ofstream(work / "edit-source.txt", std::ios::binary) << edit_text;
    // Both targets exist beforehand, so the first round replaces a file on both sides, as later
    // rounds do.
    std::ofstream(work / "edit.txt", std::ios::binary) << "old";
    std::ofstream(work / "anchor-edit.txt", std::ios::binary) << "old";

    auto run = velmora::bench::start(data);
    if (!velmora::bench::wait_ready(run.out)) return 1;
    velmora::bench::drain_output(run);
    velmora::bench::ProgramHttp http;

    std::vector<double> ex, ex_anchor, wr, wr_anchor, cp, cp_anchor;
    // Built once outside the timed part, so escaping two million bytes is not charged to the
    // route.
    const std::string edit_body = Json{{"path", (work / "edit.txt").string()}, {"content", edit_text}}.dump();
    std::string cp_args;
    for (const auto& n : names) cp_args += " " + n;
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        expect_ok(http.post("/system/diagnostics/export", Json{{"path", (work / "diag.zip").string()}}.dump()));
        ex.push_back(ms_since(t));
        t = Clock::now();
        // The cd makes the archive entries relative to the data folder.
        shell("cd " + data.string() + " && zip -q -r " + (work / "anchor.zip").string() + " logs");
        ex_anchor.push_back(ms_since(t));
        // zip would update an archive that is already there; removing it, outside the timed part,
        // makes each round build a new one.
        fs::remove(work / "anchor.zip");

        t = Clock::now();
        expect_ok(http.post("/file_edit/write", edit_body));
        wr.push_back(ms_since(t));
        t = Clock::now();
        shell("cp " + (work / "edit-source.txt").string() + " " + (work / ".anchor.tmp").string() + " && mv " +
              (work / ".anchor.tmp").string() + " " + (work / "anchor-edit.txt").string());
        wr_anchor.push_back(ms_since(t));

        // Emptied before the clock starts, so each round copies into a fresh directory and the
        // removal is not measured.
        fs::remove_all(work / "into");
        fs::create_directories(work / "into");
        t = Clock::now();
        expect_ok(http.post("/system/copy_local_into", Json{{"destDir", (work / "into").string()}, {"sources", names}}.dump()));
        cp.push_back(ms_since(t));
        fs::remove_all(work / "into-anchor");
        fs::create_directories(work / "into-anchor");
        t = Clock::now();
        shell("cp" + cp_args + " " + (work / "into-anchor").string());
        cp_anchor.push_back(ms_since(t));
    }
    velmora::bench::stop(run);
    // The ratio divides the two medians, not round by round: 300 ms beside 200 ms prints 1.50x,
    // and above 1 the route is the slower side.
    std::printf("diagnostics export, 50 MiB of logs: %.1f ms beside zip -q -r %.1f ms: %.2fx\n", median(ex),
                median(ex_anchor), median(ex) / median(ex_anchor));
    std::printf("file_edit/write of 2,000,000 bytes: %.2f ms beside cp + mv %.2f ms: %.2fx\n", median(wr),
                median(wr_anchor), median(wr) / median(wr_anchor));
    std::printf("copy_local_into 100 x 1 MiB: %.1f ms beside cp %.1f ms: %.2fx\n", median(cp), median(cp_anchor),
                median(cp) / median(cp_anchor));
    std::error_code ec;
    // The error code overload does not throw for a failed removal, so leftovers do not spoil a
    // finished run.
    fs::remove_all(root, ec);
    return 0;
}
