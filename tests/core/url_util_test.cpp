// URL reading against Node's WHATWG URL (the reference reader): which texts
// are absolute URLs, their scheme and the decoded pairs of their query; and
// form-encoded queries against URLSearchParams.
#include <gtest/gtest.h>

#include "core/url_util.hpp"
#include "support/node_oracle.hpp"

namespace velmora {
namespace url_util_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairs_of(const nlohmann::json& entries) {
    Pairs out;
    for (const auto& e : entries) out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    return out;
}

TEST(UrlUtil, ReadsUrlsAndQueriesAsTheReferenceDoes) {
    const std::vector<std::string> urls = {
        "velmora://callback?token=abc",
        "VELMORA://Callback?token=abc",
        "  velmora://cb?token=abc \n",
        "velmora://cb?token=a%20b+c%2B&x=1",
        "velmora://cb?x=1&token=first&token=second",
        "velmora://cb?token=abc#frag&token=no",
        "velmora://cb#token=abc",
        "velmora://?token=empty-host",
        "velmora:///path?token=p",
        "velmora:opaque?token=o#f",
        "velmora://user:pw@host:8080/a/b?token=t",
        "velmora://[::1]/?token=six",
        "velmora://cb/?to\tken=tab",
        "velmora://cb?token=%E4%BD%A0%FF",
        "velmora://cb?token=%zz%4",
        "velmora://cb?=v&&token&token=x",
        "velmora://cb?token=a b",
        "https://example.com/?token=h",
        "velmora+x.y-z://cb?token=s",
        "velmora://host:99999/?token=port",
        "velmora://host:abc/?token=port",
        "velmora://bad host/?token=space",
        "velmora",
        "://cb?token=x",
        "1velmora://cb?token=x",
        "",
    };
    const std::vector<std::string> queries = {
        "a=1&b=2", "a=1&a=2", "&&a&=b&c=", "a+b=c+d", "%41%42=%zz", "k=%E2%82%AC%C3", "x==y", "%", "+",
    };
    auto want = test::node_oracle("url_oracle.mjs", {{"urls", urls}, {"queries", queries}});
    ASSERT_TRUE(want.is_object() && want["urls"].size() == urls.size()) << want.dump();

    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        const auto& w = want["urls"][i];
        auto got = url_util::parse(urls[i]);
        ASSERT_EQ(got.has_value(), w["ok"].get<bool>());
        if (!got) continue;
        EXPECT_EQ(got->scheme, w["scheme"].get<std::string>());
        EXPECT_EQ(url_util::form_pairs(got->query.value_or("")), pairs_of(w["pairs"]));
    }
    for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        EXPECT_EQ(url_util::form_pairs(queries[i]), pairs_of(want["queries"][i]));
    }
    EXPECT_EQ(url_util::form_value("x=1&token=a&token=b", "token"), "a");
    EXPECT_EQ(url_util::form_value("x=1", "token"), std::nullopt);
}

// Web addresses written back, as the opener receives them.
TEST(UrlUtil, WritesWebAddressesBackAsTheReferenceDoes) {
    const std::vector<std::string> urls = {
        " HTTPS://Example.COM ", "http://Ex.test:80/a b?q=1 2#f g", "https://ex.test:443", "https://ex.test:8443",
        "https://u:p@ex.test/x", "http://ex.test/%41?%zz", R"(https://ex.test/a"<>`{}?"'<>#"<>`)", "https://ex.test/ä?ö#ü",
        "http://ex.test?q", "https://ex.test#", "file:///etc/passwd",
    };
    auto want = test::node_oracle("url_oracle.mjs", {{"urls", urls}, {"queries", nlohmann::json::array()}});
    ASSERT_TRUE(want.is_object() && want["urls"].size() == urls.size()) << want.dump();
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        auto got = url_util::parse(urls[i]);
        ASSERT_TRUE(got);
        EXPECT_EQ(url_util::serialize(*got), want["urls"][i]["href"].get<std::string>());
    }
}

}  // namespace
}  // namespace velmora
