// "sftp_transfer_batch" uploading a 64 MiB file to four device rows of one
// sshd (Silent, force_overwrite) beside four OpenSSH `sftp -b` puts of the
// same file to the same server run in parallel, in alternating rounds
// against the tests' sshd with Debian's sftp-server.
// usage: bench_transfer_batch   (VELMORA_BENCH_ROUNDS, default 5)
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/remote_file_tools_fixture.hpp"
#include "figures.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace {

int rounds() { return bench::rounds_from_env(5); }

TEST_F(RemoteFileTools, UploadToFourDevicesBesideFourParallelSftpPuts) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    REQUIRE_PEER_SSHD(sshd);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(ssh_device(sshd, fmt::format("d{}", i)));
    const auto source = work / "big.bin";
    bench::write_random_file(source, 64);
    const auto target = work / "up";
    std::filesystem::create_directories(target);
    auto ctx = open("r1", ConfirmMode::Silent);
    const json args = {{"device_ids", ids}, {"local_path", source.string()}, {"remote_path", target.string()},
                       {"force_overwrite", true}};
    auto ours = [&] {
        const std::string id = "u" + std::to_string(++calls);
        auto f = go(sftp_batch, ctx, args, id);
        const auto out = finish(f);
        if (!out.error.empty()) ADD_FAILURE() << out.error;
        const auto rows = json::parse(delivered(69, id).at(0)["result"].get<std::string>());
        for (const auto& row : rows) {
            if (row["ok"] != true) ADD_FAILURE() << row.dump();
        }
    };
    // OpenSSH's sftp with the same key, four at once, each putting the file.
    const auto batch = work / "put.batch";
    std::ofstream(batch) << "put " << source.string() << " " << target.string() << "/big.bin\n";
    const std::string one = fmt::format(
        "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '{}' -P {} "
        "-b '{}' {}@127.0.0.1 >/dev/null",
        (sshd.dir() / "client_ed25519").string(), sshd.port(), batch.string(), sshd.user());
    const std::string four = "sh -c \"" + one + " & " + one + " & " + one + " & " + one + " & wait\"";
    auto anchor = [&] { bench::run_seconds(four); };
    ours();
    anchor();
    // Each side starts with no target file.
    std::vector<double> o, a;
    bench::alternate(
        rounds(), 1,
        [&] {
            std::filesystem::remove(target / "big.bin");
            ours();
        },
        [&] {
            std::filesystem::remove(target / "big.bin");
            anchor();
        },
        [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    bench::report("sftp_transfer_batch of a 64 MiB file to four device rows of one sshd (Silent), beside four "
                  "parallel OpenSSH sftp -b puts",
                  "ms", 1000, o, a, 1.5);
    EXPECT_EQ(std::filesystem::file_size(target / "big.bin"), std::uintmax_t(64) << 20);
    sftp_batch->on_stop("r1");
}

}  // namespace
}  // namespace velmora::test
