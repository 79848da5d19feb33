// "sftp_file_read" of a 2 MiB text file on a device whose SFTP client the
// request's pool already holds, beside `ClientTransferSftp::open_read` of the
// same file read raw on that same client, in the same run: alternating
// rounds against a local sshd with Debian's sftp-server.
// usage: bench_sftp_file_read [rounds]
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/dto/ai_run_context.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/remote/tool_sftp_file_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "remote/sftp/client_transfer.hpp"
#include "rounds.hpp"
#include "ssh_bench.hpp"

using namespace velmora;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::err);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    constexpr int kCalls = 10;
    test::Sshd sshd("Subsystem sftp /usr/lib/openssh/sftp-server");
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench b(sshd);
    // The pool below also takes the FTP and Telnet configuration services, so their DAOs are
    // started here, though only SFTP is measured.
    bench::on_runtime(b.app.require<ConfigFtpDao>()->start());
    bench::on_runtime(b.app.require<ConfigTelnetDao>()->start());
    auto pool = std::make_shared<AgentRemoteClientPool>(b.devices, b.app.require<ConfigFtpService>(), b.configs,
                                                        b.app.require<ConfigTelnetService>(), b.factory);
    const std::string device = b.add_device("files")->device.read()->id;

    // 2 MiB of numbered text lines, the most the tool reads.
    const auto file = sshd.dir() / "big.log";
    {
        std::string text;
        // Adds whole lines until the text reaches 2,097,152 bytes, then cuts it to exactly that.
        // The cut can fall inside a line, so the last byte is overwritten with a newline.
        for (int i = 0; text.size() < (std::size_t(2) << 20); ++i) text += "line " + std::to_string(i) + " of the service log\n";
        text.resize(std::size_t(2) << 20);
        text.back() = '\n';
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the first read.
        std::ofstream(file, std::ios::binary) << text;
    }
    const auto tool = ToolSftpFileRead(std::make_shared<ToolManager>(), pool).as_kiln_tool(nullptr);
    // The run id "r1" must equal the one given to the pool below; the two together with the device
    // id lead to the same client.
    auto run = std::make_shared<AiRunContext>(AiRunContext::make("r1", kiln_agent::Agent{}, "p", AiRunFlags{}, 1,
                                                                 std::make_shared<SharedHistory>(), 1,
                                                                 std::string("chat-bench"), nullptr, {}, {}));
    const std::string args = nlohmann::json{{"device_id", device}, {"path", file.string()}}.dump();
    std::size_t sink = 0;
    // One call of the tool with a fresh context each time. A failure aborts the whole run, so no
    // failed call enters the figures. The lambda must outlive its coroutine, which uses the
    // captures through it; on_runtime waits, so it does.
    auto tool_read = [&]() -> asio::awaitable<void> {
        kiln_agent::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        auto out = co_await tool.execute(args, ctx);
        if (out.error) {
            std::fprintf(stderr, "sftp_file_read: %s\n", out.error->what());
            std::abort();
        }
        sink += out.model_content().size();
    };
    // The cached client, opened by a first call.
    bench::on_runtime(tool_read());
    auto lease = bench::on_runtime(pool->get_or_open_sftp("r1", device));
    auto client = lease.transfer(kClientSftp);
    // Opens the file again on every call, as the tool is given only a path, and counts the bytes
    // without keeping them. For 2 MiB in blocks of 64 KiB this takes at least 32 reads, plus the
    // one that returns 0.
    auto raw_read = [&]() -> asio::awaitable<void> {
        auto reader = co_await client->open_read(file.string(), 0);
        std::array<std::uint8_t, 65536> block;
        for (;;) {
            const std::size_t n = co_await reader->read(std::span<std::uint8_t>(block));
            if (n == 0) break;
            sink += n;
        }
    };

    std::vector<double> ours, anchor;
    bench::alternate(
        rounds, kCalls, [&] { bench::on_runtime(tool_read()); }, [&] { bench::on_runtime(raw_read()); }, ours, anchor);
    // Given back by hand, since _Exit below runs no destructors.
    lease.reset();
    bench::report("sftp_file_read of a 2 MiB file on a cached client, beside open_read of it raw on that client", "ms",
                  1000, ours, anchor, 1.3);
    // Uses the byte total, so the work of the reads has a visible result and a run that read
    // nothing says so.
    if (sink == 0) std::printf("nothing read\n");
    std::fflush(stdout);
    std::_Exit(0);
}
