// Page downloads against real TLS pages in private namespaces (run by
// tests/peers/netns_run.sh): conversion and charsets, statuses, redirects and
// the connect check, the body cap, the time limit and abandoning.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/tools/web/fetch_url.hpp"
#include "core/ai_tool_error.hpp"
#include "core/race.hpp"
#include "support/async.hpp"
#include "support/web_pages.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace web_fetch_net_test {

namespace fu = velmora::fetch_url;
using namespace std::chrono_literals;

// Fetches pages from local TLS peers through the same two steps as real use: resolve the address,
// then download it. The fixture starts the peers in a scratch directory and points SSL_CERT_FILE
// at their CA file, so that their certificates verify. Results and refusals both come back as
// strings, which lets one table hold them side by side. The peers also count and record what
// reached them, and the tests use this to prove that a refused fetch sent nothing.
class WebPagesFetch : public testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and the test body does not run, so the tests may rely on pages
        // and ca being set.
        if (auto why = WebPages::skip_reason()) GTEST_SKIP() << *why;
        pages = std::make_unique<WebPages>(tmp.path);
        ASSERT_TRUE(pages->ok()) << "the page peers did not start";
        ca = std::make_unique<EnvVar>("SSL_CERT_FILE", pages->ca_file());
    }
    // The text, or "! " and the error.
    std::string fetch(const std::string& url, bool raw = false) {
        // Address resolution is inside the try as well, so refusals before any connection read
        // like those during the download. Other exception types escape and fail the test.
        try {
            return run_async(fu::fetch_url(fu::resolve_url(url), raw));
        } catch (const AiToolError& e) {
            return "! " + e.text();
        }
    }
    // Declared first so that it is destroyed last, after the peers that were started with its
    // path.
    ScratchDir tmp;
    std::unique_ptr<WebPages> pages;
    std::unique_ptr<EnvVar> ca;
};

TEST_F(WebPagesFetch, PagesArriveAsTextInTheirCharsetWithOurHeaders) {
    const std::string page = fetch(pages->url("/page"));
    EXPECT_EQ(page, "# Fetch & Test\nFirst para\nSecondAB");
    // The headers are read from the peer's record, so they are checked as they arrived and not as
    // the client meant to send them.
    const auto seen = pages->hits()["headers"]["/page"];
    EXPECT_EQ(seen["accept"], "text/markdown, text/plain, text/html;q=0.9, */*;q=0.8");
    EXPECT_EQ(seen["user-agent"], "VelmixWebFetch/1.0");

    const std::string chinese = "# 中文标题\n网络设备配置";
    EXPECT_EQ(fetch(pages->url("/gbk")), chinese);
    EXPECT_EQ(fetch(pages->url("/bom")), chinese) << "the byte-order mark wins over the label";
    EXPECT_EQ(fetch(pages->url("/doctype.txt")), "Plain but html") << "sniffed as HTML";
    // The raw flag skips the conversion: the same body keeps its doctype and tags here, and loses
    // them one line above.
    EXPECT_EQ(fetch(pages->url("/doctype.txt"), true), "<!DOCTYPE html><p>Plain <b>but</b> html</p>");
    EXPECT_NE(fetch(pages->url("/page"), true).find("<script>var hidden = 1;</script>"), std::string::npos);
    EXPECT_EQ(fetch("http://pages.test:" + pages->port() + "/lines/1"), "line 1\n") << "http is fetched as https";
}

TEST_F(WebPagesFetch, StatusesRedirectsAndLimitsFailWithTheirTexts) {
    // This advice follows statuses 401, 403, 429 and 503 only; 404 and 500 are reported bare.
    const std::string anti_bot =
        ": this site has anti-bot or login protection and plain HTTP cannot fetch the content. Do not retry other "
        "URLs on the same site; answer from the web_search summary instead, or tell the user the site requires a "
        "browser";
    struct Case {
        std::string path;
        std::string result;
    };
    // A host name that looks public but resolves to loopback, so a check of the address text alone
    // does not stop it.
    const std::string loop_name = pages->loop_url("/page");
    const std::vector<Case> cases = {
        {"/status/403", "! http status 403" + anti_bot},
        {"/status/401", "! http status 401" + anti_bot},
        {"/status/429", "! http status 429" + anti_bot},
        {"/status/503", "! http status 503" + anti_bot},
        {"/status/404", "! http status 404"},
        {"/status/500", "! http status 500"},
        {"/chain/5", "end of chain"},
        {"/chain/6", "! too many redirects (more than 5)"},
        {"/to?u=https://127.0.0.1:" + pages->loop_port() + "/page", "! url host is not allowed: 127.0.0.1"},
        {"/to?u=https://10.0.0.1/", "! url host is not allowed: 10.0.0.1"},
        {"/to?u=https://2130706433/", "! url host is not allowed: 127.0.0.1"},
        {"/to?u=https://[::ffff:127.0.0.1]/", "! url host is not allowed: [::ffff:7f00:1]"},
        {"/to?u=https://printer.local/", "! url host is not allowed: printer.local"},
        {"/to?u=" + loop_name, "! url host is not allowed: loop.test"},
        {"/to?u=ftp://pages.test/x", "! redirect to a url that is not http or https: ftp://pages.test/x"},
        {"/big", "! response body exceeds 16777216 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(pages->url(c.path)), c.result) << c.path;
    // A name that resolves to loopback is refused at the connection, with no byte sent.
    EXPECT_EQ(fetch(loop_name), "! url host is not allowed: loop.test");
    // The count spans the whole test: neither the redirects to loopback above nor the direct fetch
    // got a request through.
    EXPECT_EQ(pages->hit_count("/page", true), 0) << "the loopback peer was reached";
}

TEST_F(WebPagesFetch, ASilentPeerEndsAtTheTimeLimitAndADroppedFetchStopsAtOnce) {
    const std::string drip = fetch(pages->url("/drip"));
    // Only the start is compared, because the rest of the text depends on the time measured.
    EXPECT_TRUE(drip.starts_with("! Operation timed out after 2")) << drip;

    // The fetch raced against a timer: the timer wins, the peer sees the client go.
    using namespace velmora::race_ops;
    // The lambda captures by reference and its coroutine uses those captures while it runs. This
    // holds because race is a named object and run_async returns only when the coroutine is done.
    auto race = [&]() -> boost::asio::awaitable<std::size_t> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
        auto r = co_await (fu::fetch_url(fu::resolve_url(pages->url("/hold")), false) ||
                           timer.async_wait(boost::asio::use_awaitable));
        // The index tells which side finished first: 0 for the fetch, 1 for the timer.
        co_return r.index();
    };
    EXPECT_EQ(run_async(race()), 1u);
    // Exactly one hit shows that the request had reached the peer before it was abandoned, and
    // that it was not sent again.
    EXPECT_EQ(pages->hit_count("/hold"), 1);
}

}  // namespace
}  // namespace velmora::test
