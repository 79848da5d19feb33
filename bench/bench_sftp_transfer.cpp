// File-manager transfers and deletes through the socket channel, each beside
// its anchor in the same run: SFTP to local of one large file and of a folder
// of many 64 KiB files beside OpenSSH's `sftp -r get` of the same trees, and
// a delete of a local tree beside `rm -r` of a copy.
// usage: bench_sftp_transfer [file_mib] [small_files] [delete_entries] [runs]
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "platform/web/ws/ws_manager.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "socket_bench.hpp"
#include "ssh_bench.hpp"
#include "support/ws_bridge.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmora;
using bench::median;
using bench::on_runtime;
using bench::run_seconds;
using clock_type = std::chrono::steady_clock;

namespace {

using test::ToManager;

// Reads packets until one of `session` with type `done`; a 51 of it is fatal.
void wait_for(bench::SocketClient& client, const std::string& session, int done) {
    const std::string ok = "\"type\":" + std::to_string(done) + ",";
    const std::string mine = "\"session_id\":\"" + session + "\"";
    for (;;) {
        auto p = client.read();
        if (p.find(mine) == std::string::npos) continue;
        if (p.find(ok) != std::string::npos) return;
        if (p.find("\"type\":51,") != std::string::npos) {
            std::fprintf(stderr, "failed: %s\n", p.c_str());
            std::_Exit(1);
        }
    }
}

void random_file(const fs::path& path, std::size_t bytes, std::mt19937_64& gen) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(std::min<std::size_t>(bytes, 1u << 20) / 8);
    for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

bool same_tree(const fs::path& a, const fs::path& b) {
    return std::system(("diff -rq '" + a.string() + "' '" + b.string() + "' >/dev/null").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    int small = argc > 2 ? std::atoi(argv[2]) : 2000;
    int entries = argc > 3 ? std::atoi(argv[3]) : 20000;
    int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    test::Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench env(sshd);
    auto ctx = env.add_device("bench");
    const std::string device_id = ctx->device.read()->id;
    auto key = (sshd.dir() / "client_ed25519").string();
    std::string sftp = "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
                       key + "' -P " + std::to_string(sshd.port()) + " -b - " + sshd.user() + "@127.0.0.1 >/dev/null";
    auto batch = [&](const std::string& commands) { return run_seconds("printf '" + commands + "\\n' | " + sftp); };

    // The trees on the "remote" side (the same disk, served by sshd).
    const auto served = sshd.dir() / "served";
    fs::create_directories(served / "small");
    std::mt19937_64 gen(7);
    random_file(served / "big.bin", mib << 20, gen);
    for (int i = 0; i < small; ++i) random_file(served / "small" / ("f-" + std::to_string(i) + ".bin"), 64 << 10, gen);

    // The trees to delete are made before the socket connects: a client
    // that reads nothing for long is dropped by the ping time-out.
    const auto trees = sshd.dir() / "del";
    for (int i = 0; i < runs; ++i) {
        const auto tree = trees / std::to_string(i);
        fs::create_directories(tree / "tree");
        int made = 1;
        for (int d = 0; made < entries; ++d) {
            auto dir = tree / "tree" / ("d-" + std::to_string(d));
            fs::create_directory(dir);
            ++made;
            for (int f = 0; f < 99 && made < entries; ++f, ++made) std::ofstream(dir / ("f-" + std::to_string(f))) << f;
        }
        std::system(("cp -a '" + (tree / "tree").string() + "' '" + (tree / "copy").string() + "'").c_str());
    }
    std::system("sync");

    auto ws = std::make_shared<WsManager>();
    auto service = std::make_shared<SftpService>(ws);
    auto handle = std::make_shared<HandleSftp>(ws, service, env.devices, env.configs, env.factory);
    on_runtime(handle->start());
    bench::SocketHost server(std::make_shared<ToManager>(ws));
    bench::SocketClient sock(server.port());
    sock.write(R"(42["msg",{"type":40,"session_id":"b1","payload":{"data":{"deviceId":")" + device_id + R"("}}}])");
    std::string opened;
    for (;;) {
        opened = sock.read();
        if (opened.find("\"type\":40,") != std::string::npos) break;
    }
    auto at = opened.find("\"clientTransferId\":\"") + 20;
    const auto remote = opened.substr(at, opened.find('"', at) - at);
    const auto local = handle->local_client_transfer_id();

    int seq = 0;
    auto transfer = [&](const std::string& name, const fs::path& to) {
        const std::string s = "t" + std::to_string(seq++);
        sock.write(R"(42["msg",{"type":49,"session_id":")" + s + R"(","payload":{"data":{"names":[")" + name +
                   R"("],"sourcePath":")" + served.string() + R"(","targetPath":")" + to.string() +
                   R"(","sideSessionId":")" + s + R"(","sourceClientTransferId":")" + remote +
                   R"(","targetClientTransferId":")" + local + R"("}}}])");
        wait_for(sock, s, 49);
    };
    auto timed = [](auto&& fn) {
        auto t0 = clock_type::now();
        fn();
        return std::chrono::duration<double>(clock_type::now() - t0).count();
    };
    const auto ours = sshd.dir() / "ours";
    const auto theirs = sshd.dir() / "theirs";
    for (const char* name : {"big.bin", "small"}) {
        std::vector<double> t_ours, t_theirs;
        bool identical = true;
        for (int i = 0; i < runs; ++i) {
            fs::create_directories(ours);
            fs::create_directories(theirs);
            t_ours.push_back(timed([&] { transfer(name, ours); }));
            t_theirs.push_back(batch("get -r " + (served / name).string() + " " + theirs.string()));
            identical = identical && same_tree(served / name, ours / name) && same_tree(served / name, theirs / name);
            fs::remove_all(ours);
            fs::remove_all(theirs);
        }
        const bool big = std::string(name) == "big.bin";
        if (big) {
            std::printf("sftp to local, one %zu MiB file, median of %d (copies identical: %s)\nvelmora_mib_s %.1f\n"
                        "openssh_sftp_get_mib_s %.1f\nrate_ratio %.2f\n",
                        mib, runs, identical ? "yes" : "NO", mib / median(t_ours), mib / median(t_theirs),
                        median(t_theirs) / median(t_ours));
        } else {
            std::printf("sftp to local, %d files of 64 KiB, median of %d (copies identical: %s)\nvelmora_s %.3f\n"
                        "openssh_sftp_get_r_s %.3f\ntime_ratio %.2f\n",
                        small, runs, identical ? "yes" : "NO", median(t_ours), median(t_theirs),
                        median(t_ours) / median(t_theirs));
        }
        std::fflush(stdout);
    }
    fs::remove_all(served);

    // Delete of a local tree: folders of 99 files each, `entries` entries in all.
    // A socket of its own: the first may have missed its heartbeat while the
    // anchors and the comparisons ran.
    bench::SocketClient del_sock(server.port());
    std::vector<double> d_ours, d_theirs;
    bool gone = true;
    for (int i = 0; i < runs; ++i) {
        const auto tree = trees / std::to_string(i);
        const std::string s = "d" + std::to_string(i);
        auto rm = [&] { d_theirs.push_back(run_seconds("rm -r '" + (tree / "copy").string() + "'")); };
        // Which goes first alternates, so that neither always meets the other's writeback.
        if (i % 2) rm();
        d_ours.push_back(timed([&] {
            del_sock.write(R"(42["msg",{"type":48,"session_id":")" + s + R"(","payload":{"data":{"path":")" +
                           tree.string() + R"(","names":["tree"],"clientTransferId":")" + local + R"("}}}])");
            wait_for(del_sock, s, 48);
        }));
        if (i % 2 == 0) rm();
        gone = gone && !fs::exists(tree / "tree");
    }
    fs::remove_all(trees);
    std::printf("local delete of %d entries, median of %d (tree gone: %s)\nvelmora_s %.3f\nrm_r_s %.3f\ntime_ratio %.2f\n",
                entries, runs, gone ? "yes" : "NO", median(d_ours), median(d_theirs), median(d_ours) / median(d_theirs));
    std::fflush(stdout);
    sshd.stop();
    fs::remove_all(sshd.dir());
    std::_Exit(0);
}
