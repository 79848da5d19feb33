// The web tools beside their anchors, each measured in the same run:
//   html_to_text of a 4 MiB page beside Debian's html2text on the same file;
//   fetch_url of a 2 MiB page from the TLS test pages beside `curl -s`;
//   one search of five queries (relay request and section split) against the
//   account-service stand-in beside `curl -s -X POST` of the same body.
// The page fetch needs the namespaces of tests/peers/netns_run.sh; without
// them it is left out with a note.
// usage: bench_web_tools [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tools/web/tool_web_search.hpp"
#include "ai/tools/web/fetch_url.hpp"
#include "ai/tools/web/html_text.hpp"
#include "figures.hpp"
#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"
#include "support/async.hpp"
#include "support/web_pages.hpp"
#include "ai/tool_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_of(const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& anchor, const char* name) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < ours.size(); ++i) ratio.push_back(ours[i] / anchor[i]);
    const auto [lo, hi] = velmora::bench::range(ratio);
    std::printf("%-28s ours %.4f s  %s %.4f s  ratio median %.3f (%.3f..%.3f)\n", what, velmora::bench::median(ours),
                name, velmora::bench::median(anchor), velmora::bench::median(ratio), lo, hi);
}

// A page of about `bytes`: head, scripts, nested blocks, entities, comments.
std::string page_of(std::size_t bytes) {
    std::string p = "<!DOCTYPE html><html><head><title>Bench &amp; page</title><style>p{color:red}</style></head><body>";
    for (int i = 0; p.size() < bytes; ++i) {
        p += "<div class=\"row\"><h2>Section " + std::to_string(i) +
             "</h2><p>Some <b>bold</b> text &lt;here&gt; with&nbsp;spaces &#65;&#x42; and a <a href=\"/x\">link</a>."
             "</p><!-- note --><script>var a = " + std::to_string(i) + ";</script><ul><li>one</li><li>two</li></ul></div>\n";
    }
    return p + "</body></html>";
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
    velmora::test::ScratchDir tmp;
    std::printf("load %s\n", velmora::bench::loadavg().c_str());

    // HTML to text.
    const std::string page = page_of(4u << 20);
    const fs::path file = tmp.path / "page.html";
    std::ofstream(file, std::ios::binary) << page;
    if (std::system("command -v html2text > /dev/null") == 0) {
        std::vector<double> ours, anchor;
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(seconds_of([&] {
                std::ifstream in(file, std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (velmora::html_text::html_to_text(text).empty()) std::exit(1);
            }));
            anchor.push_back(velmora::bench::run_seconds("html2text -utf8 '" + file.string() + "' > /dev/null"));
        }
        report("html_to_text 4 MiB", ours, anchor, "html2text");
    } else {
        std::printf("html_to_text 4 MiB: html2text is not installed, left out\n");
    }

    // Page fetch over TLS.
    if (auto why = velmora::test::WebPages::skip_reason()) {
        std::printf("fetch_url 2 MiB: %s, left out\n", why->c_str());
    } else {
        velmora::test::WebPages pages(tmp.path);
        velmora::test::EnvVar ca("SSL_CERT_FILE", pages.ca_file());
        const std::string url = pages.url("/lines/190000");
        std::vector<double> ours, anchor;
        for (int i = 0; i < rounds; ++i) {
            ours.push_back(seconds_of([&] {
                auto text = velmora::test::run_async(
                    velmora::fetch_url::fetch_url(velmora::fetch_url::resolve_url(url), false));
                if (text.size() < (2u << 20) - 200000) std::exit(1);
            }));
            anchor.push_back(velmora::bench::run_seconds("curl -s --noproxy '*' --cacert '" + pages.ca_file() + "' '" +
                                                         url + "' > /dev/null"));
        }
        report("fetch_url 2 MiB over TLS", ours, anchor, "curl -s");
    }

    // One search of five queries.
    velmora::test::FakeAccountService relay;
    const std::vector<std::string> queries = {"vlan", "ospf", "bgp", "stp", "lacp"};
    std::string text;
    for (const auto& q : queries) text += "===== " + q + " =====\n1. " + q + " result https://example.org/\n";
    const std::string envelope = nlohmann::json{{"code", 200}, {"message", "OK"}, {"data", text}}.dump();
    relay.on([&](const velmora::test::FakeAccountService::Request&) {
        return velmora::test::FakeAccountService::Reply{200, envelope, {}};
    });
    velmora::BaseApiService::api_configure(relay.base());
    velmora::BaseApiService::api_set_version("0.1.0");
    velmora::BaseApiService::api_set_token("bench-token");
    const std::string body = nlohmann::json{{"queries", queries}, {"maxResults", 5}}.dump();
    std::vector<double> ours, anchor;
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(seconds_of([&] {
            auto answer = velmora::test::run_async(velmora::ToolWebSearch::search_many(queries, 5));
            if (velmora::ToolWebSearch::wrap_search(queries, answer).size() != 5) std::exit(1);
        }));
        anchor.push_back(velmora::bench::run_seconds(
            "curl -s -X POST -H 'Content-Type: application/json' -H 'X-Client-Version: 0.1.0' "
            "-H 'Authorization: Bearer bench-token' --data '" + body + "' " + relay.base() +
            "/api/webSearchApi/search > /dev/null"));
    }
    report("web_search of 5 queries", ours, anchor, "curl -s -X POST");
    velmora::runtime::stop_for_exit();
    return 0;
}
