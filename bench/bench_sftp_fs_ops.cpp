// The assistant's remote file-system engine over SFTP: delete of a tree of
// 5,000 files in 50 folders, beside OpenSSH's `sftp -b` running one "rm"
// per file and one "rmdir" per folder on the same tree. Both sides include
// their connection set-up. Debian's sftp-server serves both.
// usage: bench_sftp_fs_ops [folders] [files_per_folder] [runs]
#include <cstdio>
#include <fstream>

#include "ai/tools/remote/fs_ops.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "ssh_bench.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;

namespace {

void make_tree(const std::filesystem::path& top, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        auto dir = top / ("d" + std::to_string(d));
        std::filesystem::create_directories(dir);
        for (int f = 0; f < files; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << f;
    }
}

asio::awaitable<void> delete_tree(std::shared_ptr<ClientSessionFactory> factory, std::shared_ptr<SshContext> ctx,
                                  std::string path) {
    auto client = std::make_shared<ClientTransferSftp>("bench-fs-ops", factory);
    auto events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
        [](RespEventSftp) -> asio::awaitable<void> { co_return; });
    co_await client->open(ctx, events);
    SessionClient side{client, false, false};
    ToolFsArgs args;
    args.op = "delete";
    args.device_id = "bench";
    args.path = path;
    auto run = fs_ops::execute("delete", side, args);
    co_await std::move(run);
    co_await client->close();
}

}  // namespace

int main(int argc, char** argv) {
    int folders = argc > 1 ? std::atoi(argv[1]) : 50;
    int files = argc > 2 ? std::atoi(argv[2]) : 100;
    int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    test::Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench env(sshd);
    auto ctx = env.add_device("bench");
    auto key = (sshd.dir() / "client_ed25519").string();
    std::string sftp = "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
                       key + "' -P " + std::to_string(sshd.port());

    auto top = sshd.dir() / "tree";
    auto batch_file = sshd.dir() / "batch.txt";
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        make_tree(top, folders, files);
        auto t0 = clock_type::now();
        bench::on_runtime(delete_tree(env.factory, ctx, top.string()));
        ours.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        bool gone = !std::filesystem::exists(top);

        make_tree(top, folders, files);
        {
            std::ofstream b(batch_file);
            for (int d = 0; d < folders; ++d) {
                auto dir = top / ("d" + std::to_string(d));
                for (int f = 0; f < files; ++f) b << "rm " << (dir / ("f" + std::to_string(f) + ".txt")).string() << "\n";
                b << "rmdir " << dir.string() << "\n";
            }
            b << "rmdir " << top.string() << "\n";
        }
        theirs.push_back(bench::run_seconds(sftp + " -b '" + batch_file.string() + "' " + sshd.user() +
                                            "@127.0.0.1 >/dev/null"));
        if (!gone || std::filesystem::exists(top)) std::fprintf(stderr, "a tree was not removed in run %d\n", i);
        std::filesystem::remove_all(top);
    }
    double o = bench::median(ours), t = bench::median(theirs);
    std::printf("delete of %d files in %d folders, median of %d\nvelmora_fs_ops_s %.3f\nopenssh_sftp_b_s %.3f\n"
                "ratio_ours_to_anchor %.2f\n",
                folders * files, folders, runs, o, t, o / t);
    std::fflush(stdout);
    sshd.stop();
    std::filesystem::remove_all(sshd.dir());
    std::_Exit(0);
}
