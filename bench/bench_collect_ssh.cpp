// One SSH indicator run of the collector on a warm anchor (command, parse,
// sample), beside OpenSSH's client running the same command over a
// ControlMaster socket on the same sshd.
// usage: bench_collect_ssh [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.hpp"
#include "collect/collector/impl/collector_ssh.hpp"
#include "collect/collector/pool/ssh_anchor_pool.hpp"
#include "ssh_bench.hpp"

namespace asio = boost::asio;
using namespace velmora;
using clock_type = std::chrono::steady_clock;
using bench::median;
using bench::on_runtime;

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    // The fixture's folder is the sessions' home: the account's own shell
    // start-up files stay out of the measurement.
    test::Sshd sshd("SetEnv HOME=%D");
    if (!sshd.ok()) {
        std::fprintf(stderr, "sshd cannot run: %s\n", sshd.why().c_str());
        return 1;
    }
    bench::SshBench inventory(sshd);
    auto& app = inventory.app;
    auto device_id = inventory.add_device("bench")->device.read()->id;

    entity::job_device::Model jd;
    jd.id = "jd";
    jd.device_id = device_id;
    entity::job_indicator::Model ind;
    ind.id = "ji";
    ind.protocol = 1;
    ind.parser_type = 2;
    ind.parse_expr = R"(load average: (?<value>[\d.]+))";
    const std::string command = "echo 'load average: 0.42, 0.30, 0.25'";
    ind.arg = nlohmann::json{{"unit", ""},
                             {"value", command},
                             {"template", {{"id", "ssh-script"}, {"argType", 1},
                                           {"labelI18n", "job.indicator.arg.ssh.script"}, {"protocol", 1}}}};
    entity::job_device_2_indicator::Model link;
    link.id = "job";
    CollectContext ctx{Shared(jd), Shared(ind), Shared(link)};
    auto collector = app.require<CollectorSsh>();

    // The first run opens the anchor; the measured runs find it warm.
    auto first = on_runtime(collector->collection(ctx));
    if (first.empty() || !first[0].success) {
        std::fprintf(stderr, "collector run failed: %s\n", first.empty() ? "no sample" : first[0].error->c_str());
        return 1;
    }
    auto control = (sshd.dir() / "cm.sock").string();
    const std::string ssh = inventory.openssh_options() + " -o ControlPath='" + control + "'" + inventory.openssh_destination();
    if (std::system((ssh + " -o ControlMaster=yes -o ControlPersist=yes -N -f").c_str()) != 0) {
        std::fprintf(stderr, "ssh ControlMaster did not start\n");
        return 1;
    }
    const std::string theirs_cmd = ssh + " \"" + command + "\" > /dev/null";
    std::vector<double> ours, theirs;
    for (int i = 0; i < runs; ++i) {
        auto start = clock_type::now();
        auto samples = on_runtime(collector->collection(ctx));
        ours.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
        if (samples.empty() || samples[0].value != "0.42") std::fprintf(stderr, "unexpected sample\n");
        start = clock_type::now();
        if (std::system(theirs_cmd.c_str()) != 0) std::fprintf(stderr, "ssh over the control socket failed\n");
        theirs.push_back(std::chrono::duration<double>(clock_type::now() - start).count());
    }
    std::system((ssh + " -O exit >/dev/null 2>&1").c_str());
    std::printf("SSH indicator run on a warm anchor: %d runs\nvelmora_median_ms %.2f\nopenssh_controlmaster_median_ms %.2f\n"
                "ratio %.2f\n",
                runs, median(ours) * 1000, median(theirs) * 1000, median(ours) / median(theirs));
    std::fflush(stdout);
    on_runtime(app.require<SshAnchorPool>()->on_exit());
    std::_Exit(0);
}
