// The write routes of the real program beside the same write done directly
// with python's sqlite3, on the program's own schema and pragmas (WAL,
// synchronous=NORMAL) in the same folder; then steady writes through the
// program, at a monitoring-like rate and as fast as they come, beside plain
// SQLite doing its own checkpoints at the same pace: the largest log in
// frames and the syncs per 1,000 commits, both processes counted by perf's
// system call counters, which count in the kernel without stopping the
// process (strace stopped the program at each sync and stretched its writes
// tenfold, so the checkpoint met another stream of commits than uncounted).
//
// A route's database share is its median less the median of the cache-only
// read route /device/select/{id}, measured two ways beside one anchor, the
// direct insert in a run of its own: the requests taken in turn, and each
// route in a run of its own. The direct insert taken in turn with the
// requests is shown as well. The runs of their own come in short blocks
// in turn (reads, inserts, direct inserts), so that a change of the
// machine's load between blocks meets each of them alike; beside the ratio
// of the medians over all rounds stands the median of the rounds' own
// ratios, each of one round's blocks. Each steady run gives the median, the
// 99th percentile and the slowest of its writes.
// With "burst": inserts one after another on one keep-alive connection, each
// sent when the last is answered, beside the same inserts made directly:
// the median, the 99th percentile and the slowest of each run, and the
// largest log in frames.
// usage: bench_db_writes [requests a round] [rounds] [steady seconds] [rate a second] [uncounted]
//        bench_db_writes burst [inserts a run] [runs]
//   (run it in a network namespace of its own: the program's port is fixed)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_http.hpp"
#include "program_run.hpp"

namespace fs = std::filesystem;
using namespace velmora::bench;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string device_json(const std::string& id, int i) {
    return R"({"id":")" + id + R"(","name":"device )" + std::to_string(i) + R"(","host":"10.0.)" +
           std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) +
           R"(","type":1,"os_type":1,"profile":null,"updated_at":)" + std::to_string(1700000000000LL + i) + "}";
}

std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A child with its standard input and output on pipes, one line asked and
// one line answered at a time.
class Coprocess {
public:
    explicit Coprocess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Coprocess() {
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string ask(const std::string& line) {
        std::fputs((line + "\n").c_str(), to_);
        std::fflush(to_);
        std::string answer;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer += static_cast<char>(c);
        return answer;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// The direct side: a copy of the program's schema in a file beside app.db,
// opened with the program's pragmas. Modes: "route" reads a count a line and
// answers the times of that many committed inserts made one after another
// (microseconds, on one line); "steady SECONDS RATE"
// commits at RATE a second (0: as fast as it can) with SQLite's own
// checkpoints and prints the commits and the largest log in frames.
constexpr const char* kDirect = R"PY(
import sqlite3, sys, time, os
app, file, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if not os.path.exists(file):
    src = sqlite3.connect(app)
    schema = [r[0] for r in src.execute("SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%'")]
    src.close()
    db = sqlite3.connect(file, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    for s in schema:
        db.execute(s)
    db.close()
db = sqlite3.connect(file, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=NORMAL")
sql = 'INSERT INTO "device" ("id","name","host","type","os_type","profile","updated_at") VALUES (?,?,?,?,?,?,?) RETURNING *'
n = [0]
def insert():
    i = n[0]; n[0] += 1
    db.execute("BEGIN IMMEDIATE")
    db.execute(sql, ("d%s-%d" % (mode, i) + os.urandom(8).hex(), "device %d" % i, "10.0.%d.%d" % (i // 250 % 250, i % 250), 1, 1, None, 1700000000000 + i)).fetchall()
    db.execute("COMMIT")
if mode == "route":
    # Past the first checkpoint: the log file has its full size, as the program's has.
    for _ in range(1000): insert()
    for line in sys.stdin:
        out = []
        for _ in range(int(line)):
            t = time.perf_counter_ns(); insert(); out.append((time.perf_counter_ns() - t) / 1000)
        sys.stdout.write(" ".join("%.2f" % x for x in out) + "\n")
        sys.stdout.flush()
else:
    seconds, rate = float(sys.argv[4]), float(sys.argv[5])
    wal = file + "-wal"
    most = 0
    start = time.monotonic()
    k = 0
    while time.monotonic() - start < seconds:
        insert(); k += 1
        most = max(most, os.path.getsize(wal) if os.path.exists(wal) else 0)
        if rate > 0:
            due = start + k / rate
            d = due - time.monotonic()
            if d > 0: time.sleep(d)
    print(k, most)
)PY";

// The counter of every sync (fsync and fdatasync) of a process and its threads.
constexpr const char* kCountSyncs =
    "perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -o ";

// Syncs in perf's counts file.
long syncs_in(const fs::path& counts) {
    std::ifstream in(counts);
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (line.find("syscalls:sys_enter_f") != std::string::npos) total += std::atol(line.c_str());
    }
    return total;
}

std::uintmax_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::uintmax_t frames_of(std::uintmax_t wal_bytes) { return wal_bytes <= 32 ? 0 : (wal_bytes - 32) / (4096 + 24); }

struct Program {
    fs::path data;
    Run run;
    fs::path summary;
    // Its syncs counted when `summary` is given.
    Program(const fs::path& dir, const fs::path& count_to = {}) : data(dir), summary(count_to) {
        fs::create_directories(data);
        if (summary.empty()) {
            run = start(data);
        } else {
            const auto wrapper = data / "counted.sh";
            std::ofstream(wrapper) << "#!/bin/sh\nexec " << kCountSyncs << "'" << summary.string() << "' -- '"
                                   << program_binary() << "'\n";
            fs::permissions(wrapper, fs::perms::owner_all);
            run = start(data, wrapper.string());
        }
        if (!wait_ready(run.out)) std::abort();
        drain_output(run);
        // The counter's child is the program: it must have its port open.
        for (int i = 0; i < 100; ++i) {
            if (const int fd = velmora::test::connect_loopback(ProgramHttp::kPort); fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    void end() {
        // Counted, the program is the counter's child: it gets the signal, and the counter ends with it.
        pid_t target = run.pid;
        if (!summary.empty()) {
            std::ifstream children("/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) + "/children");
            children >> target;
        }
        ::kill(target, SIGTERM);
        int status = 0;
        ::waitpid(run.pid, &status, 0);
        ::close(run.out);
    }
};

}  // namespace

// The median, 99th percentile and slowest of `v`, in microseconds.
std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "median %.0f us, 99th %.0f us, slowest %.0f us", median(v), v[v.size() * 99 / 100],
                  v.back());
    return out;
}

// Each run on a program of its own.
int burst(const fs::path& root, const fs::path& script, int count, int runs) {
    for (int run = 1; run <= runs; ++run) {
        Program p(root / ("burst-" + std::to_string(run)));
        std::vector<double> writes;
        std::uintmax_t most = 0;
        {
            ProgramHttp http;
            const auto wal = p.data / "app.db-wal";
            // Past the log's first bound, as the direct side's is before it measures.
            for (int i = 0; i < 1000; ++i) http.post("/device/insert", device_json("warm-" + std::to_string(i), i));
            for (int i = 0; i < count; ++i) {
                const auto t = Clock::now();
                http.post("/device/insert", device_json("burst-" + std::to_string(i), i));
                writes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
                most = std::max(most, size_of(wal));
            }
        }
        std::vector<double> direct;
        {
            Coprocess plain({"/usr/bin/python3", script.string(), (p.data / "app.db").string(),
                             (p.data / "direct.db").string(), "route"});
            std::istringstream words(plain.ask(std::to_string(count)));
            for (double v; words >> v;) direct.push_back(v);
        }
        p.end();
        std::printf("run %d, %d inserts in a row: program %s, largest log %ju frames; python's sqlite3 %s (load %s)\n",
                    run, count, spread(writes).c_str(), frames_of(most), spread(direct).c_str(), load().c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int per_round = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const double steady = argc > 3 ? std::atof(argv[3]) : 60;
    const double rate = argc > 4 ? std::atof(argv[4]) : 200;
    const auto root = fs::temp_directory_path() / ("velmora-bench-db-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    const auto script = root / "direct.py";
    std::ofstream(script) << kDirect;
    std::printf("load at the start: %s\n", load().c_str());
    if (argc > 1 && std::string(argv[1]) == "burst") {
        const int rc = burst(root, script, argc > 2 ? std::atoi(argv[2]) : 3000, argc > 3 ? std::atoi(argv[3]) : 3);
        fs::remove_all(root);
        return rc;
    }

    // First: the write routes beside the direct write, measured two ways.
    // Taken in turn, each request beside the others, as the program meets
    // them; and each in a run of its own, as one times a route by hand. The
    // anchor of both is the direct insert in a run of its own.
    {
        Program p(root / "routes");
        ProgramHttp http;
        const auto app = p.data / "app.db";
        std::vector<double> sel, ins, upd, sug, dir, dir_turn, sel_run, ins_run, turn_ratios, run_ratios;
        // Requests of one route in a block of the runs of their own.
        constexpr int kBlock = 200;
        int made = 0;
        std::vector<std::string> ids;
        auto time_one = [](auto&& f) {
            const auto t = Clock::now();
            f();
            return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        };
        const auto times = [](std::vector<double>& to, const std::string& line) {
            std::istringstream words(line);
            for (double v; words >> v;) to.push_back(v);
        };
        for (int i = 0; i < 200; ++i) {
            ids.push_back("bench-" + std::to_string(made));
            http.post("/device/insert", device_json(ids.back(), made++));
        }
        // Past the log's bound once, so that its file has its full size
        // before the measure (growing it costs each commit more), as the
        // anchor's has.
        for (; made < 1000; ++made) http.post("/device/insert", device_json("bench-" + std::to_string(made), made));
        Coprocess direct({"/usr/bin/python3", script.string(), app.string(), (p.data / "direct.db").string(), "route"});
        const auto last = [&](const std::vector<double>& v) { return median({v.end() - per_round, v.end()}); };
        for (int r = 0; r < rounds; ++r) {
            for (int i = 0; i < per_round; ++i) {
                sel.push_back(time_one([&] { http.get("/device/select/" + ids[i % ids.size()]); }));
                const auto id = "bench-" + std::to_string(made);
                ins.push_back(time_one([&] { http.post("/device/insert", device_json(id, made)); }));
                upd.push_back(time_one([&] { http.post("/device/update", device_json(id, made + 1)); }));
                sug.push_back(time_one([&] {
                    http.post("/config/save_suggest", R"({"enabled":true,"count":)" + std::to_string(1 + i % 10) + "}");
                }));
                times(dir_turn, direct.ask("1"));
                ++made;
            }
            for (int at = 0; at < per_round; at += kBlock) {
                const int n = std::min(kBlock, per_round - at);
                for (int i = at; i < at + n; ++i)
                    sel_run.push_back(time_one([&] { http.get("/device/select/" + ids[i % ids.size()]); }));
                for (int i = 0; i < n; ++i, ++made) {
                    const auto id = "bench-" + std::to_string(made);
                    ins_run.push_back(time_one([&] { http.post("/device/insert", device_json(id, made)); }));
                }
                times(dir, direct.ask(std::to_string(n)));
            }
            const double d = last(dir);
            turn_ratios.push_back((last(ins) - last(sel)) / d);
            run_ratios.push_back((last(ins_run) - last(sel_run)) / d);
            std::printf("round %d: in turn: select %.1f insert %.1f update %.1f save_suggest %.1f direct %.1f; "
                        "each in a run: select %.1f insert %.1f direct %.1f us; insert's ratio in turn %.2f, "
                        "in a run %.2f (load %s)\n",
                        r + 1, last(sel), last(ins), last(upd), last(sug), last(dir_turn), last(sel_run), last(ins_run),
                        d, turn_ratios.back(), run_ratios.back(), load().c_str());
        }
        const double d = median(dir);
        std::printf("medians over %d requests each; anchor: the direct insert in a run of its own, %.1f us "
                    "(taken in turn: %.1f us)\n",
                    rounds * per_round, d, median(dir_turn));
        const auto share = [&](const char* how, const char* name, const std::vector<double>& route,
                               const std::vector<double>& read) {
            const double m = median(route), base = median(read);
            std::printf("%-11s %-22s median %.1f us, less /device/select/{id} %.1f us: share %.1f us, ratio %.2f\n",
                        how, name, m, base, m - base, (m - base) / d);
        };
        for (auto [name, v] : {std::pair{"/device/insert", &ins}, {"/device/update", &upd}, {"/config/save_suggest", &sug}})
            share("in turn:", name, *v, sel);
        share("in a run:", "/device/insert", ins_run, sel_run);
        std::printf("/device/insert, the median of the rounds' ratios: in turn %.2f, in a run %.2f\n",
                    median(turn_ratios), median(run_ratios));
        p.end();
    }

    // Then: steady writes, the program beside plain SQLite.
    for (const double r : {rate, 0.0}) {
        const auto label = r > 0 ? std::to_string(static_cast<int>(r)) + " a second" : std::string("as fast as they come");
        const auto dir = root / (r > 0 ? "steady-rate" : "steady-fast");
        // "uncounted": no counter, to see what counting the syncs costs the program.
        const bool counted = !(argc > 5 && std::string(argv[5]) == "uncounted");
        Program p(dir, counted ? root / ("syncs-program-" + std::to_string(static_cast<int>(r))) : fs::path());
        long commits = 0;
        std::uintmax_t most = 0;
        std::vector<double> writes;
        {
            ProgramHttp http;
            const auto wal = p.data / "app.db-wal";
            const auto from = Clock::now();
            while (std::chrono::duration<double>(Clock::now() - from).count() < steady) {
                const auto t = Clock::now();
                http.post("/device/insert", device_json("steady-" + std::to_string(commits), static_cast<int>(commits)));
                writes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
                ++commits;
                most = std::max(most, size_of(wal));
                if (r > 0) std::this_thread::sleep_until(from + std::chrono::duration<double>(commits / r));
            }
        }
        p.end();
        const long program_syncs = counted ? syncs_in(p.summary) : 0;
        const auto summary = root / ("syncs-sqlite-" + std::to_string(static_cast<int>(r)));
        const auto out = run_output(std::string(kCountSyncs) + "'" + summary.string() + "' -- /usr/bin/python3 '" + script.string() + "' '" + (p.data / "app.db").string() +
                                    "' '" + (dir / "plain.db").string() + "' steady " + std::to_string(steady) + " " +
                                    std::to_string(r));
        long plain_commits = 0;
        std::uintmax_t plain_most = 0;
        std::istringstream(out) >> plain_commits >> plain_most;
        const long plain_syncs = syncs_in(summary);
        std::printf("steady, %s, %.0f s: program %ld commits, largest log %ju frames, %.1f syncs per 1,000 commits; "
                    "plain SQLite %ld commits, largest log %ju frames, %.1f syncs per 1,000 commits (load %s)\n",
                    label.c_str(), steady, commits, frames_of(most), 1000.0 * program_syncs / std::max(1L, commits),
                    plain_commits, frames_of(plain_most), 1000.0 * plain_syncs / std::max(1L, plain_commits),
                    load().c_str());
        std::sort(writes.begin(), writes.end());
        if (!writes.empty())
            std::printf("  writes: median %.0f us, 99th %.0f us, slowest %.0f us, %zu over 2 ms\n", median(writes),
                        writes[writes.size() * 99 / 100], writes.back(),
                        static_cast<std::size_t>(writes.end() - std::upper_bound(writes.begin(), writes.end(), 2000.0)));
    }
    fs::remove_all(root);
    return 0;
}
