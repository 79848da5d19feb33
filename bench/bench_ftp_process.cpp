// FTP download through the real program's file manager (socket type 49)
// beside curl's download of the same file from the same vsftpd, both onto
// tmpfs, alternating for the given rounds; median, range and machine load.
// Port 18790 is fixed: run it in a network namespace of its own,
//   unshare -n sh -c 'ip link set lo up && build/bench/bench_ftp_process [mib=512] [rounds=5]'
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/remote/ftp_peers.hpp"
#include "core/api/device_records.hpp"
#include "core/json/codec.hpp"
#include "figures.hpp"
#include "ftp_socket.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "socket_bench.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

// Downloads one random file again and again, by turns through the program and through curl, and
// reports the rate of each and their ratio. The FTP server and the source file exist before the
// program starts. A device saved over HTTP then gives the id that opens the file manager on the
// socket, and that session's transfer id, with the local one, goes into every transfer request.
// Each round adds one entry to the three vectors, which the closing summary reduces to medians and
// ranges.
int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The server's files, the program's data and both copies on tmpfs.
    ::setenv("TMPDIR", "/dev/shm", 1);
    if (!test::Vsftpd::available()) {
        std::fprintf(stderr, "vsftpd is missing\n");
        return 1;
    }
    test::Vsftpd vsftpd(0);
    if (!vsftpd.ready()) {
        std::fprintf(stderr, "vsftpd did not start\n");
        return 1;
    }
    auto work = test::make_temp_dir("velmora-bench-ftp");
    // Both sides name this file through the server's root: curl as /pub/source.bin, the program as
    // source.bin in /pub.
    auto source = vsftpd.root() / "pub" / "source.bin";
    bench::write_random_file(source, mib);
    auto run = bench::start(work / "data");
    if (!bench::wait_ready(run.out)) return 1;
    bench::drain_output(run);

    // Declared outside the block because the ids are still needed after the HTTP client is gone.
    std::string device_id, local_id;
    {
        bench::ProgramHttp http;
        ReqDevice req;
        req.device = entity::device::make_default();
        req.device.name = "bench";
        req.device.host = "127.0.0.1";
        req.device.type = 1;
        req.config_ftp = bench::anonymous_ftp(vsftpd.port(), 0);
        auto saved = nlohmann::json::parse(http.post("/device/save_with_config", json::to_text(req)));
        // A reply without a code reads as 0 and so counts as a failure.
        if (saved.value("code", 0) != 200) {
            std::fprintf(stderr, "save_with_config: %s\n", saved.dump().c_str());
            return 1;
        }
        device_id = saved["data"]["device"]["id"];
        local_id = nlohmann::json::parse(http.get("/sftp/local_client_transfer_id"))["data"];
    }
    bench::SocketClient sock(bench::ProgramHttp::kPort);
    // The leading 42 is the socket.io framing of an event: message type 4, packet type 2.
    sock.write(R"(42["msg",{"type":40,"session_id":"s0","payload":{"data":{"deviceId":")" + device_id +
               R"(","protocol":7}}}])");
    const std::string ct = bench::field(bench::read_until(sock, "\"type\":40,"), "clientTransferId");
    const std::string url = "ftp://anonymous:@127.0.0.1:" + std::to_string(vsftpd.port()) + "/pub/source.bin";
    auto local = work / "local";
    // curl's -o does not create missing directories, so this one must exist before the first
    // round.
    fs::create_directories(local);

    std::printf("plain FTP download of %zu MiB onto tmpfs, %d rounds, ours and curl alternating; load at start %s\n",
                mib, rounds, bench::loadavg().c_str());
    std::fflush(stdout);
    std::vector<double> ours, theirs, ratio;
    bool same = true;
    for (int r = 0; r < rounds; ++r) {
        // Runs before the clock starts, so deleting the last copy is not timed; in round 0 there
        // is nothing to remove, which is no error.
        fs::remove_all(local / "down");
        // A new id per round ties the closing message to this round's transfer. The quotes in the
        // search below keep x1 from matching x10.
        const std::string side = "x" + std::to_string(r);
        auto t0 = clock_type::now();
        sock.write(bench::transfer(side, {"source.bin"}, "/pub", (local / "down").string(), ct, local_id));
        bench::read_until(sock, "\"type\":49,", "\"" + side + "\"");
        // MiB over seconds from just before the request to the type 49 message: 512 MiB in 0.5 s
        // gives 1024.
        ours.push_back(static_cast<double>(mib) / std::chrono::duration<double>(clock_type::now() - t0).count());
        theirs.push_back(static_cast<double>(mib) / bench::run_seconds("curl -s -S -o " + (local / "theirs.bin").string() + " " + url));
        // Divides figures of the same round, so load that changes slowly weighs on both; above 1
        // the program was faster.
        ratio.push_back(ours.back() / theirs.back());
        // Compared once, after both timings of the round, so the reading cannot disturb them. A
        // missing copy also makes cmp fail and prints NO.
        if (r == 0) {
            same = std::system(("cmp -s " + source.string() + " " + (local / "down/source.bin").string()).c_str()) == 0;
        }
        fs::remove(local / "theirs.bin");
        std::printf("round %d: velmora %.1f MiB/s, curl %.1f MiB/s, ratio %.2f\n", r + 1, ours.back(), theirs.back(),
                    ratio.back());
        std::fflush(stdout);
    }
    auto range = [](const std::vector<double>& v) {
        // Dereferences both iterators, so there must be at least one round.
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::to_string(*lo).substr(0, 6) + "-" + std::to_string(*hi).substr(0, 6);
    };
    std::printf("velmora MiB/s median %.1f (%s)\ncurl MiB/s median %.1f (%s)\nratio velmora/curl median %.2f (%s)\n"
                "copies identical: %s; load at end %s\n",
                bench::median(ours), range(ours).c_str(), bench::median(theirs), range(theirs).c_str(), bench::median(ratio),
                range(ratio).c_str(), same ? "yes" : "NO", bench::loadavg().c_str());
    // The program's data lies under work, so it is stopped before the directory is removed.
    bench::stop(run);
    fs::remove_all(work);
    return 0;
}
