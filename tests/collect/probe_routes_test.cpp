// The HTTP probe through the run-once route, against nginx and a silent
// listener on loopback.
#include <regex>

#include "collect/collector/impl/collector_http.hpp"
#include "monitor_fixture.hpp"
#include "web_peers.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

class ProbeApi : public MonitorApi {
protected:
    void start_probes() {
        start_monitoring();
        run_async(app.require<CollectorHttp>()->start());
    }
    static json indicator(const std::string& name, std::int16_t protocol, const std::string& arg) {
        auto i = tcp_indicator(name, arg, protocol);
        i["arg"]["template"] = {{"id", "http-url"}, {"argType", 1}, {"labelI18n", "job.indicator.arg.http.url"},
                                {"protocol", protocol}};
        return i;
    }
    json run_once(const json& link) {
        return envelope("POST", "/job_device_2_indicator/run_once/" + link["id"].get<std::string>());
    }
};

TEST_F(ProbeApi, http_probe_times_the_final_head_and_fails_on_error_statuses) {
    NginxPeer nginx(dir);
    if (!nginx.ready()) GTEST_SKIP() << "nginx could not start on loopback";
    start_probes();
    auto jd = job_device();

    const std::regex millis(R"(\d+\.\d\d)");
    struct Case {
        std::string url;
        std::string error;  // empty: a timed success
    };
    const Case cases[] = {
        {"  " + nginx.url("/ok") + " \n", ""},
        {nginx.url("/moved"), ""},
        {nginx.url("/big"), ""},
        {nginx.url("/missing"), "HTTP probe failed: HTTP 404"},
        {nginx.url("/down"), "HTTP probe failed: HTTP 503"},
        // The redirect is followed: the final answer decides.
        {nginx.url("/gone"), "HTTP probe failed: HTTP 404"},
        {nginx.url("/loop"), "HTTP probe failed: Maximum (10) redirects followed"},
        {"http://127.0.0.1:" + std::to_string(free_port()) + "/", "HTTP probe failed: Failed to connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto e = run_once(save_with_job(jd, indicator("h", 5, c.url)));
        ASSERT_EQ(e["code"], 200) << e;
        ASSERT_EQ(e["data"].size(), 1u);
        auto sample = e["data"][0];
        if (c.error.empty()) {
            EXPECT_EQ(sample["success"], true) << sample;
            EXPECT_TRUE(std::regex_match(sample["value"].get<std::string>(), millis)) << sample;
            EXPECT_TRUE(sample["error"].is_null());
        } else {
            EXPECT_EQ(sample["success"], false);
            EXPECT_TRUE(sample["value"].is_null());
            EXPECT_EQ(sample["error"].get<std::string>().rfind(c.error, 0), 0u) << sample;
        }
    }

    // Refused before any connection, with no sample in the answer.
    const std::string missing = "collection argument requires a full URL, e.g. https://example.com/health";
    const Case refused[] = {
        {"", missing},
        {"   ", missing},
        {"HTTP://127.0.0.1/ok", "URL must start with http:// or https://: HTTP://127.0.0.1/ok"},
        {" ftp://127.0.0.1/ok ", "URL must start with http:// or https://: ftp://127.0.0.1/ok"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(run_once(save_with_job(jd, indicator("r", 5, c.url))), (json{{"code", 500}, {"message", c.error}}));
    }

    // The editor lists the HTTP template before the TCP one.
    auto templates = ok_data("GET", "/job_indicator/select_arg_template");
    ASSERT_EQ(templates.size(), 2u);
    EXPECT_EQ(templates[0], (json{{"id", "http-url"}, {"argType", 1}, {"labelI18n", "job.indicator.arg.http.url"},
                                  {"protocol", 5}}));
    EXPECT_EQ(templates[1]["protocol"], 6);
}

TEST_F(ProbeApi, http_probe_of_a_silent_endpoint_fails_after_ten_seconds) {
    SilentPeer silent;
    start_probes();
    auto jd = job_device();
    auto link = save_with_job(jd, indicator("s", 5, "http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    auto began = std::chrono::steady_clock::now();
    auto e = run_once(link);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(e["code"], 200) << e;
    EXPECT_EQ(e["data"][0]["error"].get<std::string>().rfind("HTTP probe failed: Operation timed out after 100", 0), 0u)
        << e;
    EXPECT_GE(took, std::chrono::seconds(9));
}

}  // namespace
}  // namespace velmora::test
