// The search relay request against the account-service stand-in on loopback,
// query resolution, the section split, and the research tools of the
// background flows as their models call them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/suggest/tool_suggest_web_fetch.hpp"
#include "ai/tools/suggest/tool_suggest_web_search.hpp"
#include "ai/tools/web/tool_web_search.hpp"
#include "core/ai_tool_error.hpp"
#include "kiln/agent/tool.hpp"
#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"
#include "support/async.hpp"
#include "support/error_text.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace web_search_test {

using Args = ToolWebSearchArgs;

// Follows a web search from the model's JSON arguments to the text handed back. Arguments are
// parsed and resolved to a short list of queries, the list goes to the relay in one request, and
// the single text that returns is split at a marker line per query. The pure steps are tested from
// tables, the request against a fake service that records what it receives. The last test runs the
// finished tools, where errors come back inside the result instead of being thrown.
TEST(WebSearch, QueriesResolveTrimmedWithBlanksDroppedAndResultsClamped) {
    struct Case {
        const char* what;
        std::string args;
        std::string resolved;  // joined by "|", or "! " and the error
    };
    // Blanks are dropped before the count, so six entries with one blank pass as five, while six
    // usable ones are refused. The single query is used only when the list has nothing usable
    // left. Duplicates are kept, as each query gets its own section.
    const std::vector<Case> cases = {
        {"six with one blank", R"({"queries":["a"," b ","c","  ","d","e"]})", "a|b|c|d|e"},
        {"six usable", R"({"queries":["a","b","c","d","e","f"]})", "! too many queries: 6 exceeds 5"},
        {"seven", R"({"queries":["a","b","c","d","e","f","g"]})", "! too many queries: 7 exceeds 5"},
        {"blank list falls back to query", R"({"queries":[" ",""],"query":"  q  "})", "q"},
        {"queries win over query", R"({"queries":["x"],"query":"q"})", "x"},
        {"duplicates stay", R"({"queries":["x","x"]})", "x|x"},
        {"nothing usable", R"({"queries":[" "],"query":" "})",
         "! query is empty (single search), or pass queries=[...] for batch"},
        {"null members", R"({"query":null,"queries":null})",
         "! query is empty (single search), or pass queries=[...] for batch"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // The JSON goes through the tool argument parser, so nulls and absent members are
            // tested as a model would send them.
            auto q = ToolWebSearch::resolve_queries(kiln_agent::parse_tool_args<Args>(c.args));
            for (std::size_t i = 0; i < q.size(); ++i) got += (i ? "|" : "") + q[i];
        } catch (const AiToolError& e) {
            got = "! " + e.text();
        }
        EXPECT_EQ(got, c.resolved) << c.what;
    }
    // An absent or zero count means 5, and anything above 10 is cut to 10. 255 is the largest
    // value the parser accepts.
    const std::vector<std::pair<std::string, int>> results = {
        {"{}", 5}, {R"({"max_results":0})", 5}, {R"({"max_results":7})", 7},
        {R"({"max_results":11})", 10}, {R"({"max_results":255})", 10}};
    for (const auto& [args, n] : results) {
        EXPECT_EQ(ToolWebSearch::results_per_query(kiln_agent::parse_tool_args<Args>(args)), n) << args;
    }
    // Values outside 0 to 255 fail while parsing, with the parser's own exception type, and so
    // never reach the clamp.
    EXPECT_THROW(kiln_agent::parse_tool_args<Args>(R"({"max_results":256})"), kiln_core::ToolExecutionError);
    EXPECT_THROW(kiln_agent::parse_tool_args<Args>(R"({"max_results":-1})"), kiln_core::ToolExecutionError);
}

TEST(WebSearch, TheRelayTextSplitsIntoOneSectionPerQueryInOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> queries;
        std::string text;
        std::vector<std::pair<std::string, std::string>> items;  // title, text
        // Empty means that the split must succeed and items is compared.
        std::string error;
    };
    // A section starts at its marker, with at most one line feed taken along, and runs to the next
    // marker. In the third case "\n\nA" therefore keeps one line feed, and the second marker is
    // found even in the middle of a line. A marker that is not found gives "missing section"; one
    // that is found with other text before it gives "misaligned", as when b comes before a. With
    // one query there is nothing to split, so markers are not looked for.
    const std::vector<Case> cases = {
        {"two sections", {"a", "b"}, "===== a =====\nA1\n\n===== b =====\nB1\n",
         {{"===== a =====", "A1\n\n"}, {"===== b =====", "B1\n"}}, ""},
        {"one query takes all, unchecked", {"a"}, "\nno markers at all", {{"===== a =====", "\nno markers at all"}}, ""},
        {"only one line feed belongs to a marker", {"a", "b"}, "===== a =====\n\nA===== b =====B",
         {{"===== a =====", "\nA"}, {"===== b =====", "B"}}, ""},
        {"identical queries need two sections", {"x", "x"}, "===== x =====\n1\n===== x =====\n2",
         {{"===== x =====", "1\n"}, {"===== x =====", "2"}}, ""},
        {"leading blank line", {"a", "b"}, "\n===== a =====\nA\n===== b =====\nB", {},
         "search result misaligned before query: a"},
        {"second marker missing", {"a", "b"}, "===== a =====\nA\n", {}, "search result missing section for query: b"},
        {"first marker missing", {"a", "b"}, "===== b =====\nB", {}, "search result missing section for query: a"},
        {"markers out of order", {"a", "b"}, "===== b =====\n===== a =====\n", {},
         "search result misaligned before query: a"},
    };
    for (const auto& c : cases) {
        WrapItems items;
        // The lambda assigns items only if the split does not throw, so after an error there is
        // nothing to compare and the loop moves on.
        const auto error = tool_error_text([&] { items = ToolWebSearch::wrap_search(c.queries, c.text); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.what;
            continue;
        }
        // An assertion and not an expectation, because the loop below indexes c.items by the size
        // of items.
        ASSERT_EQ(items.size(), c.items.size()) << c.what << " " << error;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // An absent title turns into "?", which matches no expected title, so it shows as a
            // failed comparison.
            EXPECT_EQ(items[i].title.value_or("?"), c.items[i].first) << c.what;
            EXPECT_EQ(items[i].text, c.items[i].second) << c.what;
            // The test only requires that an id exists, as its value is not fixed.
            EXPECT_FALSE(items[i].id.empty());
        }
    }
    // A titled item gives a title line and a text line, an untitled one only its text.
    EXPECT_EQ(done_text_of({WrapItem{"1", std::string("T"), "x"}, WrapItem{"2", std::nullopt, "y"}}), "T\nx\ny\n");
}

// The account client pointed at a stand-in with a version and a token; both
// put back afterwards.
class WebSearchRelay : public testing::Test {
protected:
    void SetUp() override {
        // Address and token belong to the whole process, so they are saved before they are
        // replaced, and later tests get them back.
        old_token = BaseApiService::api_token();
        old_base = BaseApiService::api_base();
        // The extra slashes must not reach the request: the path is later expected to be exactly
        // /api/webSearchApi/search.
        BaseApiService::api_configure(fake.base() + "//");
        if (!BaseApiService::api_version()) BaseApiService::api_set_version("9.8.7");  // set once per process
        BaseApiService::api_set_token("tk-relay-secret");
    }
    void TearDown() override {
        BaseApiService::api_set_token(old_token);
        BaseApiService::api_configure(old_base);
    }
    std::string search(std::vector<std::string> queries, std::uint8_t n) {
        try {
            return run_async(ToolWebSearch::search_many(std::move(queries), n));
        } catch (const AiToolError& e) {
            return "! " + e.text();
        }
    }
    FakeAccountService fake;
    std::optional<std::string> old_token;
    std::string old_base;
};

TEST_F(WebSearchRelay, AllQueriesTravelInOnePostWithTheClientHeaders) {
    fake.on([](const FakeAccountService::Request&) {
        // The raw string is JSON, so its \n stays two characters here and becomes a line feed when
        // the client parses the reply.
        return FakeAccountService::envelope(200, "OK", R"("===== a =====\nA\n===== b =====\nB")");
    });
    EXPECT_EQ(search({"a", "b"}, 7), "===== a =====\nA\n===== b =====\nB");
    // The text comes back as it was sent, markers included, even for one query: splitting is a
    // separate step.
    EXPECT_EQ(search({"only"}, 5), "===== a =====\nA\n===== b =====\nB");
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/webSearchApi/search");
    // Compared with the current version and not with "9.8.7", because the process may have had a
    // version before this fixture ran.
    EXPECT_EQ(seen[0].headers.at("x-client-version"), BaseApiService::api_version().value_or("?"));
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tk-relay-secret");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    // Several queries travel as a "queries" array, a single one as a "query" string.
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"queries", {"a", "b"}}, {"maxResults", 7}}));
    EXPECT_EQ(nlohmann::json::parse(seen[1].body), (nlohmann::json{{"query", "only"}, {"maxResults", 5}}));
}

TEST_F(WebSearchRelay, FailuresOfTheRelayAndAMissingSignInSayWhat) {
    struct Case {
        const char* what;
        FakeAccountService::Reply reply;
        std::string prefix;
    };
    // With drop set the client gets no reply at all, which tests the transport error and not a
    // status or a body.
    FakeAccountService::Reply dropped;
    dropped.drop = true;
    // The cases fail at successive depths: an error envelope, a good envelope without data, a body
    // that is not JSON, and no answer. Only prefixes are given, since the last two end in text
    // from the parser or the network layer.
    const std::vector<Case> cases = {
        {"error envelope", FakeAccountService::envelope(500, "search backend down"), "! cloud search failed: search backend down"},
        {"no data", FakeAccountService::envelope(200, "OK"), "! cloud search failed: api data is empty"},
        {"not json", FakeAccountService::Reply{200, "<html>502</html>", {}}, "! cloud search failed: parse /api/webSearchApi/search: "},
        {"dropped", dropped, "! cloud search failed: request /api/webSearchApi/search: "},
    };
    for (const auto& c : cases) {
        fake.on([&](const FakeAccountService::Request&) { return c.reply; });
        const auto got = search({"a"}, 5);
        EXPECT_TRUE(got.starts_with(c.prefix)) << c.what << ": " << got;
        // The token goes out with each request, but must not show up in an error text that the
        // model gets to read.
        EXPECT_EQ(got.find("tk-relay-secret"), std::string::npos) << c.what;
    }
    // Counted before signing out, so that the comparison below isolates the search made without a
    // token.
    const auto sent = fake.requests().size();
    BaseApiService::api_set_token(std::nullopt);
    EXPECT_EQ(search({"a"}, 5), "! not logged in, web search is unavailable");
    EXPECT_EQ(fake.requests().size(), sent) << "nothing is sent without a sign-in";
}

// The outcome of one tool call: error is unset on success, and text is the first content item or
// empty.
struct Reply {
    std::optional<std::string> error;
    std::string text;
};
Reply call(const kiln_agent::DynamicTool& tool, const std::string& args) {
    kiln_agent::ToolContext ctx;
    // The arguments are passed as the raw JSON string, so parsing is part of the call and its
    // errors arrive in out.error too.
    auto out = run_async(tool.execute(args, ctx));
    Reply r;
    if (out.error) r.error = out.error->message();
    const auto& c = out.model_content();
    // Assumes that the first item is text; std::get throws on any other kind and fails the test.
    r.text = c.empty() ? "" : std::get<kiln_core::Text>(c[0]).text;
    return r;
}

TEST_F(WebSearchRelay, TheResearchToolsSearchAndRefuseAsTheChatToolsDoWithoutAGate) {
    fake.on([](const FakeAccountService::Request&) {
        return FakeAccountService::envelope(200, "OK", R"("===== a =====\nA\n===== b =====\nB")");
    });
    const auto search = ToolSuggestWebSearch::as_kiln_tool();
    EXPECT_EQ(search.name(), "web_search");
    // The blank query is dropped before sending, so the relay sees two queries. The result has one
    // line feed more between the sections than the relay text, because the sections are joined
    // with one after the split.
    const auto two = call(search, R"({"queries":["a","","b"],"max_results":3})");
    ASSERT_FALSE(two.error) << *two.error;
    EXPECT_EQ(two.text, "===== a =====\nA\n\n===== b =====\nB");
    EXPECT_EQ(nlohmann::json::parse(fake.requests().back().body),
              (nlohmann::json{{"queries", {"a", "b"}}, {"maxResults", 3}}));
    const auto too_many = call(search, R"({"queries":["1","2","3","4","5","6"]})");
    EXPECT_EQ(too_many.error.value_or(""), "too many queries: 6 exceeds 5");
    // The same out-of-range value throws when the parser is called directly; through the tool it
    // is an error in the result.
    EXPECT_TRUE(call(search, R"({"max_results":256,"query":"a"})").error);

    const auto fetch = ToolSuggestWebFetch::as_kiln_tool();
    EXPECT_EQ(fetch.name(), "web_fetch");
    // An unknown member such as "urls" is ignored, so the call counts as one without an address.
    EXPECT_EQ(call(fetch, R"({"urls":["https://example.org/"]})").error.value_or(""), "url is empty");
    // The address is refused by the host check, before any download could start.
    EXPECT_EQ(call(fetch, R"({"url":"https://10.0.0.1/","raw":true})").error.value_or(""),
              "url host is not allowed: 10.0.0.1");
    const auto required = fetch.parameters().raw();
    EXPECT_EQ(required["required"], nlohmann::json::array({"url"}));
}

}  // namespace
}  // namespace velmora::test
