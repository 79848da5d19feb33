// "sftp_search_replace" of 20 edits over 20 files of 100 KB on one device
// (Silent, the request's pool already holding its SFTP client) beside the
// same 20 files read, changed and written back raw through that client's
// `ClientTransferSftp`, in alternating rounds against the tests' sshd with
// Debian's sftp-server.
// usage: bench_sftp_search_replace   (VELMORA_BENCH_ROUNDS, default 7)
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/remote_file_tools_fixture.hpp"
#include "file_change_rows.hpp"
#include "remote/sftp/client_transfer.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace {

constexpr int kFiles = 20;
constexpr int kCalls = 5;

int rounds() { return bench::rounds_from_env(7); }

// 100 KB of configuration-like lines with one "mode = A" line in the middle.
std::string file_text(int i) {
    std::string text;
    for (int l = 0; text.size() < 51200; ++l) text += fmt::format("key_{}_{} = some value of the service\n", i, l);
    text += "mode = A\n";
    for (int l = 0; text.size() < 102400; ++l) text += fmt::format("other_{}_{} = more text of the service\n", i, l);
    return text;
}

TEST_F(RemoteFileTools, TwentyEditsBesideRawReadsAndWrites) {
    Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    REQUIRE_PEER_SSHD(sshd);
    const auto device = ssh_device(sshd, "web");
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back((work / fmt::format("conf/f{}.conf", i)).string());
        put(paths.back(), file_text(i));
    }
    auto ctx = open("r1", ConfirmMode::Silent);
    // Each pass turns every file's mode to the other letter.
    char mode = 'A';
    auto edits = [&](char from, char to) {
        json list = json::array();
        for (const auto& p : paths) {
            list.push_back({{"path", p}, {"old_string", fmt::format("mode = {}", from)}, {"new_string", fmt::format("mode = {}", to)}});
        }
        return json{{"device_id", device}, {"edits", list}};
    };
    auto ours = [&] {
        const char to = mode == 'A' ? 'B' : 'A';
        auto f = go(replace, ctx, edits(mode, to), "e" + std::to_string(++calls));
        const auto out = finish(f);
        if (!out.error.empty() || !out.items || out.items->size() != paths.size()) ADD_FAILURE() << out.error;
        mode = to;
    };
    ours();  // the pool opens its client
    auto lease = run_async(pool->get_or_open_sftp("r1", device));
    auto client = lease.transfer(kClientSftp);
    auto raw = [&] {
        const char to = mode == 'A' ? 'B' : 'A';
        run_async([](std::shared_ptr<const ClientTransfer> c, const std::vector<std::string>& paths, char from,
                     char to) -> boost::asio::awaitable<void> {
            for (const auto& p : paths) {
                std::string text;
                auto reader = co_await c->open_read(p, 0);
                std::array<std::uint8_t, 65536> block;
                for (std::size_t n; (n = co_await reader->read(std::span<std::uint8_t>(block))) > 0;) {
                    text.append(reinterpret_cast<const char*>(block.data()), n);
                }
                const auto at = text.find(fmt::format("mode = {}", from));
                if (at == std::string::npos) throw std::runtime_error("no mode line in " + p);
                text[at + 7] = to;
                auto writer = co_await c->open_write(p, std::nullopt, true, text.size(), noop_transfer_handler());
                std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
                while (!rest.empty()) rest = rest.subspan(co_await writer->write(rest));
                co_await writer->shutdown();
            }
        }(client, paths, mode, to));
        mode = to;
    };
    raw();
    std::vector<double> o, a;
    bench::alternate(rounds(), kCalls, ours, raw, [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    // Where ours spends beyond the anchor: the same call with nothing
    // recorded, the record of 20 such changes alone, and SQLite's own floor.
    auto unrecorded = std::make_shared<ToolSftpSearchReplace>(manager, gate, pool, nullptr);
    std::vector<double> bare, rec, sq;
    const auto conn = started<AiFileChangeDao>()->get_conn();
    int serial = 0;
    std::vector<std::string> texts;
    for (int k = 0; k < kFiles; ++k) texts.push_back(file_text(k));
    for (int r = 0; r < rounds(); ++r) {
        bare.push_back(bench::seconds([&] {
                           for (int i = 0; i < kCalls; ++i) {
                               const char to = mode == 'A' ? 'B' : 'A';
                               auto f = go(unrecorded, ctx, edits(mode, to), "u" + std::to_string(++calls));
                               if (!finish(f).error.empty()) ADD_FAILURE() << "unrecorded call failed";
                               mode = to;
                           }
                       }) /
                       kCalls);
        rec.push_back(bench::seconds([&] {
                          for (int i = 0; i < kCalls; ++i) {
                              std::vector<AiFileChangeService::Change> list;
                              for (int k = 0; k < kFiles; ++k) {
                                  list.push_back(AiFileChangeService::Change::of(paths[k], texts[k], texts[k], device));
                              }
                              run_async(changes->record("r1", std::move(list)));
                          }
                      }) /
                      kCalls);
        sq.push_back(bench::seconds([&] {
                          for (int i = 0; i < kCalls; ++i) {
                              bench::insert_change_rows(conn, texts, serial);
                          }
                      }) /
                      kCalls);
    }
    lease.reset();
    bench::report("sftp_search_replace of 20 edits over 20 files of 100 KB (Silent, pool warm), beside reading and "
                  "writing them raw through its ClientTransferSftp",
                  "ms", 1000, o, a, 1.5);
    std::printf("  medians: the call with nothing recorded %.2f ms, recording its 20 changes alone %.2f ms, the "
                "same rows inserted raw in one transaction %.2f ms\n",
                bench::median(bare) * 1000, bench::median(rec) * 1000, bench::median(sq) * 1000);
    std::fflush(stdout);
    EXPECT_EQ(slurp(paths[0]), [&] {
        auto t = file_text(0);
        t[t.find("mode = A") + 7] = mode;
        return t;
    }());
    EXPECT_EQ(asked_count(), 0u) << "Silent asks nothing";
    replace->on_stop("r1");
}

}  // namespace
}  // namespace velmora::test
