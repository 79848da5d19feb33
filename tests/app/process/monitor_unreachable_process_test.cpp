// Healthy monitoring jobs keep their period beside unreachable jobs of the
// same monitored devices, on the real program: 40 devices of 10 TCP
// indicators at 60 s, 3 of each device's on a port whose full accept queue
// leaves every connect to its 5 s time-out. Waits out real periods (about
// 200 s): labelled slow.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

#include "collect/tcp_peer.hpp"
#include "http_client.hpp"
#include "monitor_rows.hpp"
#include "process_fixture.hpp"

namespace velmora::test {
namespace monitor_unreachable_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr int kDevices = 40;
constexpr int kPerDevice = 10;
constexpr double kPeriod = 60.0;

bool unreachable_slot(int i) { return i % 3 == 1; }  // 1, 4 and 7: spread through each device's list

struct Job {
    std::string job_device_id, indicator_id;
    bool unreachable = false;
};

// Sample times (ms) of a job, oldest first.
std::vector<std::int64_t> sample_times(const Job& job) {
    auto samples = data_of(http_call(verb::get, "/job_indicator_value/select_by_job_device_id/" + job.job_device_id +
                                                    "/job_indicator_id/" + job.indicator_id + "/range/0"));
    std::vector<std::int64_t> out;
    for (const auto& s : samples) out.push_back(s["updated_at"].get<std::int64_t>());
    std::sort(out.begin(), out.end());
    return out;
}

using MonitorUnreachable = ProcessTest;

TEST_F(MonitorUnreachable, DISABLED_healthy_jobs_keep_their_period_beside_unreachable_jobs_of_their_devices) {
    TcpPeer open(TcpPeer::Kind::Accepting);
    TcpPeer hole(TcpPeer::Kind::Hanging);
    // The rows are saved first and the jobs start with the program, so every
    // group's first run has all of its members.
    auto& first = launch();
    ASSERT_TRUE(ready(first)) << first.output();
    json device_ids = json::array();
    for (int d = 0; d < kDevices; ++d) {
        json device = {{"id", ""}, {"name", "probe " + std::to_string(d)}, {"host", "127.0.0.1"}, {"type", 1},
                       {"os_type", 0}, {"profile", nullptr}, {"updated_at", 0}};
        device_ids.push_back(
            data_of(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()))["device"]["id"]);
    }
    EXPECT_EQ(data_of(http_call(verb::post, "/job_device/save_batch", device_ids.dump())), kDevices);
    std::vector<Job> jobs;
    for (const auto& jd : data_of(http_call(verb::get, "/job_device/select_all"))) {
        for (int i = 0; i < kPerDevice; ++i) {
            Job job{jd["id"], "", unreachable_slot(i)};
            auto name = jd["id"].get<std::string>() + "-" + std::to_string(i);
            auto link = data_of(http_call(verb::post, "/job_indicator/save_with_job",
                                          json{{"interval_secs", 60}, {"job_device_id", job.job_device_id},
                                               {"job_indicator", tcp_indicator(name, job.unreachable ? hole.port() : open.port())}}
                                              .dump()));
            job.indicator_id = link["job_indicator_id"];
            jobs.push_back(job);
        }
    }
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kDevices * kPerDevice));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(10s)) << first.output();

    auto& second = launch();
    ASSERT_TRUE(ready(second)) << second.output();
    // Four samples of every healthy job: the first run of each group meets its
    // unreachable members' time-outs, the periods after it are measured.
    std::map<std::size_t, std::vector<std::int64_t>> times;
    ASSERT_TRUE(eventually([&] {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (jobs[j].unreachable || times[j].size() >= 4) continue;
            times[j] = sample_times(jobs[j]);
            if (times[j].size() < 4) {
                std::this_thread::sleep_for(1s);  // the next samples are seconds away
                return false;
            }
        }
        return true;
    }, 300s)) << log();
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        if (!jobs[j].unreachable) continue;
        times[j] = sample_times(jobs[j]);
    }

    std::vector<double> healthy, unreachable;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const auto& t = times[j];
        for (std::size_t k = jobs[j].unreachable ? 1 : 2; k < t.size(); ++k) {
            (jobs[j].unreachable ? unreachable : healthy).push_back((t[k] - t[k - 1]) / 1000.0);
        }
        // Every unreachable job runs on: a first sample and at least one more.
        if (jobs[j].unreachable) EXPECT_GE(t.size(), 2u) << jobs[j].indicator_id;
    }
    ASSERT_GE(healthy.size(), 2u * kDevices * (kPerDevice - 3));
    const auto off = std::count_if(healthy.begin(), healthy.end(),
                                   [](double p) { return std::abs(p - kPeriod) > kPeriod * 0.02; });
    EXPECT_EQ(off, 0) << "healthy periods beyond 2% of 60 s, of " << healthy.size() << "; longest "
                      << *std::max_element(healthy.begin(), healthy.end());
    // Unreachable jobs: never faster than their period, and not held back
    // much beyond it and their time-out.
    ASSERT_FALSE(unreachable.empty());
    auto [lo, hi] = std::minmax_element(unreachable.begin(), unreachable.end());
    EXPECT_GE(*lo, kPeriod) << "an unreachable job ran before its period was up";
    EXPECT_LT(*hi, kPeriod + 30) << "an unreachable job was held back";
    EXPECT_GT(open.accepted(), 3 * kDevices * (kPerDevice - 3) - 1);
}

}  // namespace monitor_unreachable_process_test
}  // namespace velmora::test
