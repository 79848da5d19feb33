// Start-up of the real program beside nginx, in alternated rounds: time from
// process start to "system ready" on an empty data directory and on one with
// 10,000 devices; the anchor is nginx (4 workers) from process start to its
// first answer. Then the idle program, 10 s after ready, by two methods: in
// the rounds (its output on the benchmark's pipe, right after the previous
// round) and in plain starts after them, one at a time with the output in a
// file as a shell's redirection writes it: resident memory, its anonymous
// part, the program's own file pages, and threads; then its first request,
// beside the same request made next.
// The program's port is fixed: run it in a network namespace of its own,
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_startup [rounds]'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_usage.hpp"
#include "program_run.hpp"
#include "support/own_mappings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using velmora::bench::start;
using velmora::bench::stat_field;
using velmora::bench::stat_fields;
using velmora::bench::stop;
using velmora::bench::wait_ready;

constexpr std::uint16_t kPort = 18790;
constexpr std::uint16_t kNginxPort = 18894;
constexpr int kDevices = 10000;

double ms_since(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// One field of /proc/PID/status, as a number ("VmRSS:" in KiB, "Threads:").
double status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            double v = 0;
            in >> v;
            return v;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

// One request with "Connection: close"; the whole answer, or "" when the
// connection could not be made.
std::string http_request(std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& body = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return {};
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
        auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[65536];
    for (;;) {
        auto n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A data directory holding 10,000 devices, made once through the program itself.
void make_devices_dir(const fs::path& dir) {
    auto run = start(dir);
    if (!wait_ready(run.out)) {
        std::fprintf(stderr, "no \"system ready\" while making the devices\n");
        std::exit(1);
    }
    // In batches of 1,000: one batch is bound as one statement.
    for (int first = 0; first < kDevices; first += 1000) {
        std::string body = "[";
        for (int i = first; i < first + 1000; ++i) {
            char row[256];
            std::snprintf(row, sizeof(row),
                          "%s{\"id\":\"bench%05d\",\"name\":\"device %d\",\"host\":\"10.%d.%d.%d\",\"type\":1,"
                          "\"os_type\":1,\"profile\":null,\"updated_at\":%lld}",
                          i > first ? "," : "", i, i, i / 65536, (i / 256) % 256, i % 256, 1700000000000LL + i);
            body += row;
        }
        body += "]";
        std::string answer;
        for (int tries = 0; tries < 100 && answer.empty(); ++tries) {
            answer = http_request(kPort, "POST", "/device/insert_batch", body);
            if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (answer.find("\"code\":200") == std::string::npos) {
            std::fprintf(stderr, "insert_batch failed: %.300s\n", answer.c_str());
            std::exit(1);
        }
    }
    stop(run);  // the exit checkpoints the log into the main file
}

constexpr auto kIdleAfterReady = std::chrono::seconds(10);

struct Idle {
    double rss_mib = 0, anon_mib = 0, own_file_mib = 0, threads = 0;
    // A fresh connection's GET of a small route once idle, then again, and
    // the page faults the program took for each.
    double first_ms = 0, second_ms = 0, first_faults = 0, second_faults = 0;
};

// The faults a process has taken that needed no read (field 10 of its stat).
double minor_faults(pid_t pid) { return stat_field(stat_fields(pid), 10); }

// The idle figures of a running program: /proc/PID/status and its smaps,
// whose mappings of the program's own file tell its pages from the heap's.
Idle idle_of(pid_t pid) {
    Idle out;
    out.rss_mib = status_field(pid, "VmRSS:") / 1024.0;
    out.threads = status_field(pid, "Threads:");
    const auto mapped = velmora::test::own_mappings(pid);
    out.anon_mib = mapped.anon_kib / 1024.0;
    out.own_file_mib = mapped.file_kib / 1024.0;
    // After the figures: the requests bring back the pages they run.
    for (auto [took, faults] : {std::pair{&out.first_ms, &out.first_faults}, {&out.second_ms, &out.second_faults}}) {
        const double faults_before = minor_faults(pid);
        auto begin = Clock::now();
        auto answer = http_request(kPort, "GET", "/device/select_all");
        *took = ms_since(begin);
        *faults = minor_faults(pid) - faults_before;
        if (answer.find("\"code\":200") == std::string::npos) {
            std::fprintf(stderr, "the idle program did not answer: %.300s\n", answer.c_str());
            std::exit(1);
        }
    }
    return out;
}

struct Startup {
    double ready_ms = 0;
    Idle idle;
};

Startup velmora_round(const fs::path& dir, bool idle_figures) {
    Startup out;
    auto begin = Clock::now();
    auto run = start(dir);
    if (!wait_ready(run.out)) {
        std::fprintf(stderr, "no \"system ready\"\n");
        std::exit(1);
    }
    out.ready_ms = ms_since(begin);
    if (idle_figures) {
        velmora::bench::drain_output(run);
        std::this_thread::sleep_for(kIdleAfterReady);
        out.idle = idle_of(run.pid);
    }
    stop(run);
    return out;
}

// A plain start on an empty data directory, its output in a file.
Idle plain_idle(const fs::path& dir) {
    fs::create_directories(dir);
    auto run = velmora::bench::start_logged(dir / "data", dir / "out.log");
    if (!velmora::bench::wait_ready_logged(dir / "out.log", std::chrono::seconds(20))) {
        std::fprintf(stderr, "no \"system ready\" in a plain start\n");
        std::exit(1);
    }
    std::this_thread::sleep_for(kIdleAfterReady);
    auto idle = idle_of(run.pid);
    stop(run);
    return idle;
}

// nginx in the foreground (4 workers) over a folder with one small file.
double nginx_round(const fs::path& work) {
    fs::create_directories(work / "www");
    fs::create_directories(work / "tmp");
    std::ofstream(work / "www" / "ping") << R"({"code":200,"message":"OK","data":"pong"})";
    fs::permissions(work, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(work / "www", fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(work / "www" / "ping", fs::perms::others_read, fs::perm_options::add);
    std::ofstream conf(work / "nginx.conf");
    conf << "daemon off;\nworker_processes 4;\npid " << (work / "nginx.pid").string() << ";\n"
         << "error_log " << (work / "error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http { access_log off; client_body_temp_path " << (work / "tmp").string() << ";\n"
         << "  proxy_temp_path " << (work / "tmp").string() << "; fastcgi_temp_path " << (work / "tmp").string()
         << ";\n  uwsgi_temp_path " << (work / "tmp").string() << "; scgi_temp_path " << (work / "tmp").string()
         << ";\n  server { listen 127.0.0.1:" << kNginxPort << "; root " << (work / "www").string()
         << "; default_type application/json; } }\n";
    conf.close();
    std::string prefix = work.string(), config = (work / "nginx.conf").string();
    std::string binary = "/usr/sbin/nginx";
    char* argv[] = {binary.data(), const_cast<char*>("-p"), prefix.data(), const_cast<char*>("-c"), config.data(),
                    nullptr};
    auto begin = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "nginx did not start\n");
        std::exit(1);
    }
    double took = -1;
    while (ms_since(begin) < 5000) {
        auto answer = http_request(kNginxPort, "GET", "/ping");
        if (answer.find("pong") != std::string::npos) {
            took = ms_since(begin);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (took < 0) {
        std::fprintf(stderr, "nginx did not answer\n");
        std::exit(1);
    }
    return took;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void summary(const char* what, const std::vector<double>& v, const char* unit) {
    std::printf("%-34s median %8.2f %s  (range %.2f-%.2f)\n", what, median(v), unit,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    auto work = fs::temp_directory_path() / ("velmora-startup-" + std::to_string(::getpid()));
    fs::create_directories(work);
    auto devices = work / "devices";
    make_devices_dir(devices);

    std::vector<double> empty_ms, devices_ms, nginx_ms, ratio_empty, ratio_devices;
    std::vector<Idle> in_rounds, plain;
    for (int r = 1; r <= rounds; ++r) {
        auto round_dir = work / ("round-" + std::to_string(r));
        auto empty = velmora_round(round_dir / "empty", true);
        auto nginx = nginx_round(round_dir / "nginx");
        fs::copy(devices, round_dir / "devices", fs::copy_options::recursive);
        auto full = velmora_round(round_dir / "devices", false);
        fs::remove_all(round_dir);
        empty_ms.push_back(empty.ready_ms);
        devices_ms.push_back(full.ready_ms);
        nginx_ms.push_back(nginx);
        in_rounds.push_back(empty.idle);
        ratio_empty.push_back(empty.ready_ms / nginx);
        ratio_devices.push_back(full.ready_ms / nginx);
        std::printf("round %d: ready %.2f ms (empty), %.2f ms (%d devices); nginx first answer %.2f ms; "
                    "idle %.2f MiB (anonymous %.2f, own file %.2f), %.0f threads, first request %.2f ms "
                    "(%.0f faults), next %.2f ms (load: %s)\n",
                    r, empty.ready_ms, full.ready_ms, kDevices, nginx, empty.idle.rss_mib, empty.idle.anon_mib,
                    empty.idle.own_file_mib, empty.idle.threads, empty.idle.first_ms, empty.idle.first_faults, empty.idle.second_ms,
                    load().c_str());
        std::fflush(stdout);
    }
    for (int r = 1; r <= rounds; ++r) {
        auto idle = plain_idle(work / ("plain-" + std::to_string(r)));
        fs::remove_all(work / ("plain-" + std::to_string(r)));
        plain.push_back(idle);
        std::printf("plain start %d: idle %.2f MiB (anonymous %.2f, own file %.2f), %.0f threads, first request "
                    "%.2f ms (%.0f faults), next %.2f ms (load: %s)\n",
                    r, idle.rss_mib, idle.anon_mib, idle.own_file_mib, idle.threads, idle.first_ms, idle.first_faults,
                    idle.second_ms,
                    load().c_str());
        std::fflush(stdout);
    }
    fs::remove_all(work);
    summary("ready, empty data directory", empty_ms, "ms");
    summary("ready, 10,000 devices", devices_ms, "ms");
    summary("anchor: nginx to first answer", nginx_ms, "ms");
    summary("ratio empty / nginx", ratio_empty, "x");
    summary("ratio 10,000 devices / nginx", ratio_devices, "x");
    const auto idle_summary = [](const char* method, const std::vector<Idle>& runs) {
        const auto each = [&runs](double Idle::*field) {
            std::vector<double> out;
            for (const auto& i : runs) out.push_back(i.*field);
            return out;
        };
        std::printf("idle 10 s after ready, %s:\n", method);
        summary("  resident memory", each(&Idle::rss_mib), "MiB");
        summary("  anonymous", each(&Idle::anon_mib), "MiB");
        summary("  the program's own file pages", each(&Idle::own_file_mib), "MiB");
        summary("  threads", each(&Idle::threads), "");
        summary("  first request once idle", each(&Idle::first_ms), "ms");
        summary("  anchor: the same request next", each(&Idle::second_ms), "ms");
        summary("  page faults of the first request", each(&Idle::first_faults), "");
        summary("  page faults of the next", each(&Idle::second_faults), "");
    };
    idle_summary("in the rounds", in_rounds);
    idle_summary("plain starts", plain);
    std::printf("targets: ready <= 30 ms (empty), <= 60 ms (10,000 devices); idle <= 24 MiB, <= 8 threads\n");
    std::printf("load at the end: %s\n", load().c_str());
}
