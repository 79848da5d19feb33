// The HTTP probe through the run-once route, against nginx and a silent
// listener on loopback.
#include <regex>

#include "collect/collector/impl/collector_http.hpp"
#include "collect/collector/impl/collector_tls_cert.hpp"
#include "monitor_fixture.hpp"
#include "web_peers.hpp"

namespace velmora::test {
namespace probe_routes_test {

using nlohmann::json;

// Drives the HTTP and TLS certificate probes from saved job to answer. A test brings up its peers,
// starts monitoring and both collectors, creates a job device, then saves an indicator on it and
// asks for that link to run once. The answer has two layers: a refused job gives an envelope with
// code 500 and a message, while a probe that ran gives code 200 and one sample holding either a
// value or an error. Error texts are mostly compared by their start, because the rest can vary
// between runs.
class ProbeApi : public MonitorApi {
protected:
    // Runs before a test creates its job device and asks for a run. Tests that may skip call it
    // after their peers are known to be ready.
    void start_probes() {
        start_monitoring();
        run_async(app.require<CollectorHttp>()->start());
        run_async(app.require<CollectorTlsCert>()->start());
    }
    // Builds on the TCP indicator and replaces its template. Protocol 5 gets the URL template and
    // any other code gets the TLS port one, so callers pass 5 or 7.
    static json indicator(const std::string& name, std::int16_t protocol, const std::string& arg) {
        auto i = tcp_indicator(name, arg, protocol);
        i["arg"]["template"] = protocol == 5 ? json{{"id", "http-url"}, {"argType", 1},
                                                    {"labelI18n", "job.indicator.arg.http.url"}, {"protocol", 5}}
                                              : json{{"id", "tls-port"}, {"argType", 2},
                                                    {"labelI18n", "job.indicator.arg.tlsCert.port"}, {"protocol", 7}};
        return i;
    }
    // Returns the whole envelope instead of unwrapping the data, since callers also compare
    // refusals with code 500.
    json run_once(const json& link) {
        return envelope("POST", "/job_device_2_indicator/run_once/" + link["id"].get<std::string>());
    }
};

// One job device serves the whole test; each case saves a new indicator on it and runs the
// resulting link.
TEST_F(ProbeApi, http_probe_times_the_final_head_and_fails_on_error_statuses) {
    NginxPeer nginx(dir);
    if (!nginx.ready()) GTEST_SKIP() << "nginx could not start on loopback";
    start_probes();
    auto jd = job_device();

    // regex_match must cover the whole string, so 12.34 passes while 12.3, 12 and 12.345 do not.
    const std::regex millis(R"(\d+\.\d\d)");
    struct Case {
        std::string url;
        std::string error;  // empty: a timed success
    };
    velmora::test::ClosedPort closed;
    // The blanks and the newline around the first URL must not make it fail. In the last case a
    // self-signed certificate is an error, whereas the TLS certificate probe further down still
    // reads such facts as the expiry from certificates a client would reject.
    const Case cases[] = {
        {"  " + nginx.url("/ok") + " \n", ""},
        {nginx.url("/moved"), ""},
        {nginx.url("/big"), ""},
        {nginx.url("/missing"), "HTTP probe failed: HTTP 404"},
        {nginx.url("/down"), "HTTP probe failed: HTTP 503"},
        // The redirect is followed: the final answer decides.
        {nginx.url("/gone"), "HTTP probe failed: HTTP 404"},
        {nginx.url("/loop"), "HTTP probe failed: Maximum (10) redirects followed"},
        {"http://127.0.0.1:" + std::to_string(closed.port()) + "/", "HTTP probe failed: Failed to connect"},
        // HTTPS verifies the server as any client would.
        {nginx.tls_url(), "HTTP probe failed: SSL certificate problem: self-signed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto e = run_once(save_with_job(jd, indicator("h", 5, c.url)));
        ASSERT_EQ(e["code"], 200) << e;
        // Checked with ASSERT because the next line indexes the array.
        ASSERT_EQ(e["data"].size(), 1u);
        auto sample = e["data"][0];
        if (c.error.empty()) {
            EXPECT_EQ(sample["success"], true) << sample;
            EXPECT_TRUE(std::regex_match(sample["value"].get<std::string>(), millis)) << sample;
            EXPECT_TRUE(sample["error"].is_null());
        } else {
            EXPECT_EQ(sample["success"], false);
            EXPECT_TRUE(sample["value"].is_null());
            // rfind with position 0 matches at the start or not at all, so this is a prefix test.
            // It leaves room for the address and timing details that follow "Failed to connect".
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
        // Comparing the complete object also proves that the refusal carries no data member.
        EXPECT_EQ(run_once(save_with_job(jd, indicator("r", 5, c.url))), (json{{"code", 500}, {"message", c.error}}));
    }

    // The editor lists the templates by protocol code.
    auto templates = ok_data("GET", "/job_indicator/select_arg_template");
    // A wrong size ends the test here, before the three elements are indexed. The entries are
    // expected in ascending protocol order: 5, 6, 7.
    ASSERT_EQ(templates.size(), 3u);
    EXPECT_EQ(templates[0], (json{{"id", "http-url"}, {"argType", 1}, {"labelI18n", "job.indicator.arg.http.url"},
                                  {"protocol", 5}}));
    EXPECT_EQ(templates[1]["protocol"], 6);
    EXPECT_EQ(templates[2], (json{{"id", "tls-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tlsCert.port"},
                                  {"protocol", 7}}));
}

TEST_F(ProbeApi, http_probe_of_a_silent_endpoint_fails_after_ten_seconds) {
    SilentPeer silent;
    start_probes();
    auto jd = job_device();
    auto link = save_with_job(jd, indicator("s", 5, "http://127.0.0.1:" + std::to_string(silent.port()) + "/"));
    // The clock starts after the link is saved, so the measured time is that of the run alone.
    auto began = std::chrono::steady_clock::now();
    auto e = run_once(link);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(e["code"], 200) << e;
    // The message continues with milliseconds. The prefix "after 100" accepts 10000 to 10099,
    // which means the limit struck within a tenth of a second of ten seconds. It would also accept
    // a short time such as 100 ms, which the duration check below rules out.
    EXPECT_EQ(e["data"][0]["error"].get<std::string>().rfind("HTTP probe failed: Operation timed out after 100", 0), 0u)
        << e;
    EXPECT_GE(took, std::chrono::seconds(9));
}

TEST_F(ProbeApi, tls_probe_reads_days_left_of_any_certificate) {
    constexpr long hour = 3600;
    constexpr long day = 24 * hour;
    // The last two arguments are the start and end of validity in seconds from now. This
    // certificate ended 36 hours ago, and -36 / 24 gives the expected -1.5 days.
    TlsServerPeer expired(dir, "expired", -10 * day, -36 * hour);
    // RSA 1024 signed with SHA-1, and SHA-1 handshake signatures only.
    TlsServerPeer weak(dir, "weak", -day, 30 * day, true, {"-tls1_2", "-sigalgs", "RSA+SHA1"});
    TlsServerPeer old(dir, "old", -day, 90 * day, false, {"-tls1"});
    if (!expired.ready() || !weak.ready() || !old.ready()) GTEST_SKIP() << "openssl s_server could not start on loopback";
    start_probes();
    auto jd = job_device();

    struct Case {
        std::string port;
        std::string value;  // empty: a failure starting with `error`
        std::string error;
    };
    velmora::test::ClosedPort closed;
    // The seconds spent on set-up do not show at one decimal: a little under 30 days still rounds
    // to 30.0. The padded port with a plus sign must be read as the plain number.
    const Case cases[] = {
        {std::to_string(expired.port()), "-1.5", ""},
        {" +" + std::to_string(weak.port()) + " ", "30.0", ""},
        // Offers TLS 1.0 only: below the client's floor.
        {std::to_string(old.port()), "", "TLS certificate probe failed: tlsv1 alert protocol version"},
        {std::to_string(closed.port()), "", "TLS certificate probe failed: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto e = run_once(save_with_job(jd, indicator("t", 7, c.port)));
        ASSERT_EQ(e["code"], 200) << e;
        // at(0) throws on an empty or absent array, so a missing sample fails the test instead of
        // being read as null.
        auto sample = e["data"].at(0);
        // An empty expected value selects the failure branch. Values are compared as text, so the
        // single decimal is part of the expectation.
        if (!c.value.empty()) {
            EXPECT_EQ(sample["value"], c.value) << sample;
            EXPECT_EQ(sample["success"], true);
        } else {
            EXPECT_EQ(sample["success"], false);
            auto error = sample["error"].get<std::string>();
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }

    // Host checks: blank refuses the job, a spaced host is no server name.
    auto blank = job_device("   ");
    EXPECT_EQ(run_once(save_with_job(blank, indicator("b", 7, std::to_string(expired.port())))),
              (json{{"code", 500}, {"message", "device has no IP or hostname configured"}}));
    // A leading blank passes the check for an empty host and is not trimmed, unlike the blanks
    // around a port. The failure therefore arrives as a sample error and not as a refused job.
    auto spaced = job_device(" 127.0.0.1");
    auto e = run_once(save_with_job(spaced, indicator("s", 7, std::to_string(expired.port()))));
    EXPECT_EQ(e["data"].at(0)["error"], "TLS certificate probe failed: invalid DNS name") << e;
}

TEST_F(ProbeApi, tls_probe_of_a_silent_server_times_out_the_handshake) {
    SilentPeer silent;
    start_probes();
    auto jd = job_device();
    auto began = std::chrono::steady_clock::now();
    auto e = run_once(save_with_job(jd, indicator("s", 7, std::to_string(silent.port()))));
    // Nine seconds leaves slack below the ten-second limit. Saving the job is inside this
    // measurement, which is harmless for a lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(9));
    EXPECT_EQ(e["data"].at(0)["error"], "TLS certificate probe failed: TLS handshake timed out (10s)") << e;
}

}  // namespace
}  // namespace velmora::test
