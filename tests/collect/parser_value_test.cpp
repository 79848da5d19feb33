// Value parsers and build_value: exit code, regular expression, JSONPath, and
// the failed samples each problem becomes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "collect/parser/parser_value.hpp"
#include "support/node_oracle.hpp"

namespace velmora::test {
namespace parser_value_test {

// "none", "error: ..." or the text itself.
template <class F>
std::string outcome(F parse) {
    try {
        auto r = parse();
        // An empty optional and an empty string stay apart: the first gives "none", the second "".
        // The regex table relies on this for matches whose text is blank.
        return r ? *r : "none";
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(ParserValue, exit_code_is_decimal_text_or_none) {
    EXPECT_EQ(parser_exit_code::parse(0), "0");
    EXPECT_EQ(parser_exit_code::parse(127), "127");
    EXPECT_EQ(parser_exit_code::parse(-1), "-1");
    // The smallest 32-bit value has no positive counterpart, so a conversion that negates first
    // and adds the sign afterwards would overflow here.
    EXPECT_EQ(parser_exit_code::parse(INT32_MIN), "-2147483648");
    // An absent exit code stays absent and does not become "0", which would read as success.
    EXPECT_EQ(parser_exit_code::parse(std::nullopt), std::nullopt);
}

TEST(ParserValue, regex_prefers_value_group_then_group_one_then_whole_match) {
    struct Case {
        const char* expr;
        const char* output;
        const char* want;
    };
    // A group that took part wins even when its text is blank: for "a   b" the value group holds
    // three spaces and trims to "", with no fall back to the whole match. In (?<value>x\d)?|(y) on
    // empty output neither group takes part, so the empty whole match is the result. Trimming
    // applies to the ends only, hence "512 MB".
    const Case cases[] = {
        {R"(load:\s*(?<value>[\d.]+))", "host a\nload: 0.75\n", "0.75"},
        {R"((\d+)%)", "cpu 17%", "17"},
        {R"(\d+)", "cpu 17%", "17"},
        {R"(\d+)", "cpu", "none"},
        // "value" did not take part: group 1, then the whole match.
        {R"((?<value>x\d)?(y)|z)", "y", "y"},
        {R"((?<value>x\d)?|(y))", "", ""},
        {R"(a(?<value>\s*)b)", "a   b", ""},
        {R"(mem:(.*))", "mem:   512 MB  \n", "512 MB"},
        {R"(first (\w+))", "first one first two", "one"},
        {"", "x", "error: regex expression is empty"},
        {"  \t", "x", "error: regex expression is empty"},
        // The expression is compiled untrimmed.
        {" a", "a", "none"},
        {"é+", "café!", "é"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(outcome([&] { return parser_regex::parse(c.expr, c.output); }), c.want) << c.expr << " on " << c.output;
    }
    auto bad = outcome([] { return parser_regex::parse("(unclosed", "x"); });
    // rfind with position 0 is a starts-with test, so the regex library's own wording after the
    // colon is left open. Offset 9 is the end of "(unclosed", where the closing parenthesis was
    // expected.
    EXPECT_EQ(bad.rfind("error: regex parse error at offset 9: ", 0), 0u) << bad;
}

TEST(ParserValue, json_path_gives_first_node_trimmed_string_or_compact_json) {
    struct Case {
        const char* expr;
        const char* output;
        // Written as outcome() returns it: "none" when no node matches, "error: ..." when the
        // query or the document is refused. A JSON null that was found is the text "null", not
        // "none".
        const char* want;
    };
    // The members of "obj" are written b before a, while the expected text has a first, since
    // nlohmann::json keeps object keys sorted. The spaces around the 7 in "name" check that
    // strings are trimmed.
    const char* doc = R"( {"cpu": 3.5, "name": "  7 ", "obj": {"b": [1, 2], "a": true},
        "list": [{"n": 1, "v": "a"}, {"n": 5, "v": "b"}, {"n": 9, "v": "c"}], "nil": null,
        "o'k": 1, "deep": {"x": {"cpu": 8}}} )";
    // Only the first node counts, in the order the selectors produce it: b[1, 0] gives 2, and
    // list[::-1].n starts at the end with 9. Filters can refer to the root as well: $.obj.b[0] is
    // 1, which selects the item with n = 1 and so "a". Error positions count from 0: in "$.cpu "
    // the query fills 0 to 4 and the trailing space is refused at 5. Numbers are written out again
    // after parsing, so 1e2 becomes 100.0.
    const Case cases[] = {
        {"$.cpu", doc, "3.5"},
        {"$.name", doc, "7"},
        {"$.obj", doc, R"({"a":true,"b":[1,2]})"},
        {"$.obj.a", doc, "true"},
        {"$.nil", doc, "null"},
        {"$", "{}", "{}"},
        {"$.cpu", "{}", "none"},
        {"$['cpu']", doc, "3.5"},
        {R"($["o'k"])", doc, "1"},
        {R"($['o\'k'])", doc, "1"},
        {"$.list[1].v", doc, "b"},
        {"$.list[-1].n", doc, "9"},
        {"$.list[3]", doc, "none"},
        {"$.list[1:].n", doc, "5"},
        {"$.list[::-1].n", doc, "9"},
        {"$.list[0:0]", doc, "none"},
        {"$.list[*].v", doc, "a"},
        {"$.list[?@.n > 4].v", doc, "b"},
        {"$.list[?@.n > 4 && @.v != 'b'].v", doc, "c"},
        {"$.list[?@.v == 'z' || @.n == 9].v", doc, "c"},
        {"$.list[?!(@.n < 9)].n", doc, "9"},
        {"$.list[?@.missing]", doc, "none"},
        {"$.list[?@.n].n", doc, "1"},
        {"$.list[?@.n == $.obj.b[0]].v", doc, "a"},
        {"$..x.cpu", doc, "8"},
        {"$.deep..cpu", doc, "8"},
        {"$.obj.b[0, 1]", doc, "1"},
        {"$.obj.b[1, 0]", doc, "2"},
        {"$[0]", "[\"  first  \", 2]", "first"},
        {"$", "  \"x\"  \n", "x"},
        {"$.a", "{\"a\": 1e2}", "100.0"},
        {" $.cpu", doc, "error: invalid JSONPath at position 0: query must start with '$'"},
        {"$.cpu ", doc, "error: invalid JSONPath at position 5: unexpected character"},
        {"$.list[01]", doc, "error: invalid JSONPath at position 7: leading zero in integer"},
        {"$.list[?length(@) > 1]", doc, "error: invalid JSONPath at position 8: function extensions are not supported"},
        {"$.list[?@..n == 1]", doc, "error: invalid JSONPath at position 12: a comparison needs a singular query"},
        {"$[", doc, "error: invalid JSONPath at position 2: selector expected"},
        {"", doc, "error: JSONPath expression is empty"},
        {" ", doc, "error: JSONPath expression is empty"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(outcome([&] { return parser_json_path::parse(c.expr, c.output); }), c.want) << c.expr;
    }
    // Deep nesting is refused, in the document and in the query, not a crash.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(outcome([&] { return parser_json_path::parse("$..x", deep); }),
              "error: JSON nested deeper than 1000 levels");
    // The document is a plain "[]", so the refusal must come from the 200 nested parentheses of
    // the query. Only the start of the message is compared, which leaves the reported position
    // open.
    std::string nested = "$[?" + std::string(200, '(') + "@.a" + std::string(200, ')') + "]";
    EXPECT_EQ(outcome([&] { return parser_json_path::parse(nested, "[]"); }).rfind("error: invalid JSONPath", 0), 0u);
    // 900 arrays and one object make 901 levels, under the limit of 1000, so both the parse and
    // the descent of $..x must get through and find 5.
    std::string fine = std::string(900, '[') + "{\"x\": 5}" + std::string(900, ']');
    EXPECT_EQ(outcome([&] { return parser_json_path::parse("$..x", fine); }), "5");
    auto not_json = outcome([] { return parser_json_path::parse("$.cpu", "cpu 17%"); });
    EXPECT_EQ(not_json.rfind("error: [json.exception.parse_error", 0), 0u) << not_json;

    // Simple paths read the document the way the full parse does: the last
    // of duplicate names, a broken or odd text anywhere, escapes, numbers.
    struct Same {
        std::string expr, output, want;
    };
    // A value already found does not end the reading: in {"a": 1, "b": [1,]} the member a is
    // complete, yet the broken b still makes the whole text an error. A later duplicate replaces
    // the earlier one entirely, so $.a.b finds nothing once the second a holds only c. The escaped
    // surrogate pair must join into the single character U+1F600, and the space after it is
    // trimmed.
    const Same same[] = {
        {"$.a", R"({"a": 1, "a": 2})", "2"},
        {"$.a.b", R"({"a": {"b": 1}, "a": {"c": 2}})", "none"},
        {"$.a.b", R"({"a": {"c": 2}, "a": {"b": [1, {"d": null}]}})", "[1,{\"d\":null}]"},
        {"$['a\"b']", R"({"a\"b": "x"})", "x"},
        {"$.k", R"({"k": "\u00e9\ud83d\ude00 "})", "\u00e9\U0001F600"},
        {"$.n", R"({"n": 1e400})", "error"},
        {"$.n", R"({"n": -0.5e-3})", "-0.0005"},
        {"$[1]", R"([1, 2.50, 3])", "2.5"},
        {"$[5]", R"([1, 2])", "none"},
        {"$.a", R"({"a": 1} x)", "error"},
        {"$.a", R"({"a": 1, "b": [1,]})", "error"},
        {"$.a", "{\"a\": \"\x01\"}", "error"},
        {"$.a", "{\"a\": 1, \"b\": \"\xff\"}", "error"},
        {"$.a", R"({"a": tru})", "error"},
        {"$.a", R"({"a": 01})", "error"},
    };
    for (const auto& c : same) {
        auto got = outcome([&] { return parser_json_path::parse(c.expr, c.output); });
        if (c.want == "error") {
            // The prefix stops before the exception's kind because the kinds differ: 1e400 does
            // not fit a double and is reported as out of range, while malformed text is a parse
            // error.
            EXPECT_EQ(got.rfind("error: [json.exception", 0), 0u) << c.expr << " " << c.output << ": " << got;
        } else {
            EXPECT_EQ(got, c.want) << c.expr << " " << c.output;
        }
    }
}

// Builds the smallest context build_value needs. Fields not set here keep their zero or empty
// values, and the ids "jd" and "ind" are the ones the test later expects on the sample.
CollectContext context(std::int16_t parser_type, std::string parse_expr, std::string transform_expr) {
    entity::job_indicator::Model indicator{};
    indicator.id = "ind";
    indicator.parser_type = parser_type;
    indicator.parse_expr = std::move(parse_expr);
    indicator.transform_expr = std::move(transform_expr);
    entity::job_device::Model device{};
    device.id = "jd";
    entity::job_device_2_indicator::Model link{};
    link.id = "job";
    return CollectContext(Shared(device), Shared(indicator), Shared(link));
}

TEST(ParserValue, build_value_turns_every_problem_into_a_failed_sample) {
    const std::string nothing =
        "command succeeded but the parse expression matched nothing; check the expression against the command output";
    const std::string invalid = "parse expression is invalid, fix it and retry: ";
    const std::string script = "value transform script failed, fix it and retry: ";
    struct Case {
        // 1 reads the exit code, 2 applies a regular expression and 3 a JSONPath. Other numbers,
        // such as 0 and 4 here, must give a failed sample and not an exception.
        std::int16_t type;
        const char* parse;
        // Empty or blank leaves the parsed text as it is, so "abc" may pass. Otherwise the script
        // sees the text as value and must give a number: "125" with value * 8 becomes "1000",
        // while "n/a" returned unchanged is an error.
        const char* transform;
        // Only type 1 depends on it. There, no exit code counts as a parse that matched nothing,
        // even though the command printed "out"; the regex and JSONPath rows succeed without one.
        std::optional<std::int32_t> code;
        std::string output;
        std::optional<std::string> value;
        std::string error;  // prefix of the error; empty for success
    };
    // The byte \xff is not valid UTF-8 and must come out as the replacement character EF BF BD,
    // with the text around it kept. The literals are split before "b" because b is a hex digit and
    // would otherwise be read as part of the escape.
    const Case cases[] = {
        {1, "ignored", "", 0, "", "0", ""},
        {1, "", "", 3, "", "3", ""},
        {1, "", "", std::nullopt, "out", std::nullopt, nothing},
        {2, R"((\d+)%)", "value * 8", std::nullopt, "cpu 125%", "1000", ""},
        {2, R"((\d+)%)", "", std::nullopt, "cpu", std::nullopt, nothing},
        {2, "(x", "", std::nullopt, "x", std::nullopt, invalid + "regex parse error"},
        {2, "", "", std::nullopt, "x", std::nullopt, invalid + "regex expression is empty"},
        {2, "(.*)", "", std::nullopt, "a\xff" "b", "a\xef\xbf\xbd" "b", ""},
        {3, "$.cpu", "value / 100", std::nullopt, R"({"cpu": 4200})", "42", ""},
        {3, "$.cpu", "", std::nullopt, "not json", std::nullopt, invalid + "[json.exception.parse_error"},
        {3, "$.cpu", "", std::nullopt, "{}", std::nullopt, nothing},
        {4, "", "", 0, "", std::nullopt, invalid + "unknown parser type (4)"},
        {0, "", "", 0, "", std::nullopt, invalid + "unknown parser type (0)"},
        // A blank transform passes any text through.
        {2, "(\\w+)", "  ", std::nullopt, "abc", "abc", ""},
        {2, "(.+)", "value", std::nullopt, "n/a", std::nullopt, script + "script returned \"n/a\", which is not a number"},
        {2, "(\\w+)", "value +", std::nullopt, "1", std::nullopt, script},
    };
    for (auto& c : cases) {
        auto v = build_value(context(c.type, c.parse, c.transform), c.code, c.output);
        SCOPED_TRACE(std::to_string(c.type) + " " + c.parse + " on " + c.output);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.success, c.error.empty());
        if (c.error.empty()) {
            EXPECT_FALSE(v.error);
        } else {
            // Must stop the test when no error is set, since the next line dereferences it.
            ASSERT_TRUE(v.error);
            EXPECT_EQ(v.error->rfind(c.error, 0), 0u) << *v.error;
        }
        // Checked for failures too: a failed sample must still say which job device and indicator
        // it belongs to.
        EXPECT_EQ(v.job_device_id, "jd");
        EXPECT_EQ(v.job_indicator_id, "ind");
    }
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace parser_value_test {

// The same queries through the npm jsonpath-rfc9535 package; its first node
// (or its refusal) is what the parser must give.
TEST(ParserValue, json_path_agrees_with_the_reference_implementation) {
    auto peers = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers";
    // The reference package is an optional install, so the comparison is skipped, not failed,
    // where it is absent.
    if (!std::filesystem::exists(peers / "node_modules" / "jsonpath-rfc9535")) {
        GTEST_SKIP() << "jsonpath-rfc9535 is not installed: run npm install in tests/peers";
    }
    // Object keys in sorted order, so member order cannot differ. Left out:
    // queries whose first node the standard leaves open (descendants of
    // several members), and comparisons with an index in a singular query,
    // which the reference answers with no node (the parser's own table covers
    // them).
    const nlohmann::json doc = nlohmann::json::parse(R"({
        "a": {"b": {"c": 1}, "d": [1, 2, 3]},
        "book": [{"author": "A", "price": 8.95, "tags": ["x"]}, {"author": " B ", "isbn": "1", "price": 12.99},
                 {"author": "C", "price": 8.99}, {"author": "D", "price": 22}],
        "n": null, "o'q": 2, "s": "text", "t": true, "x": [[1, 2], [3], []], "z": -0.5
    })");
    const std::vector<std::string> queries = {
        "$", "$.a", "$.a.b.c", "$['a']['d'][2]", "$.a.d[-1]", "$.a.d[-4]", "$.a.d[1:]", "$.a.d[:-1]", "$.a.d[::2]",
        "$.a.d[::-1]", "$.a.d[5:1:-2]", "$.a.d[0:3:0]", "$.a.d[1,0]", "$.a.*", "$.book[*].author", "$..price",
        "$..c", "$.a..[0]", "$.book[?@.price < 10].author", "$.book[?@.price > 10 && @.isbn].author",
        "$.book[?@.isbn || @.tags].price", "$.book[?!@.isbn].author", "$.book[?(@.price == 22)].author",
        "$.book[?@.author == ' B '].price",
        "$.book[?@.price != 8.95].price", "$.book[?@.price >= 8.99].price", "$.book[?@.price <= 8.99].price",
        "$.book[?@.price == 8.990].price", "$.book[?@ == null]", "$[?@ == null]", "$[?@ == true]", "$.x[?@[0]]",
        "$.x[*][0]", "$.x..*", "$['o\\'q']", R"($["o'q"])", "$['\\u0061']", "$.s", "$.z", "$.t", "$.n",
        "$.missing", "$.a.d[3]", "$.s[0]", "$.a.d.b", "$[?@.c == 1]", "$..b[?@ == 1]", "$ .a", "$.a .b",
        // Refused by both.
        "$.", "$..", "$[", "$.a[01]", "$.a[-0]", "a", " $", "$ ", "$.a[?@.b..c == 1]", "$[?@.a == [1]]",
        "$['\\x']", "$['a'", "$[1:2:3:4]", "$.1a",
    };
    auto answers = test::node_oracle("jsonpath_oracle.mjs", {{"doc", doc}, {"queries", queries}});
    // One call answers the whole list and answers are matched to queries by position, so the sizes
    // must agree before the loop indexes into them.
    ASSERT_TRUE(answers.is_array() && answers.size() == queries.size()) << answers.dump();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        SCOPED_TRACE(queries[i]);
        const auto& want = answers[i];
        std::optional<std::string> got;
        bool refused = false;
        try {
            got = parser_json_path::parse(queries[i], doc.dump());
        } catch (const std::exception&) {
            // Whatever the exception, it counts as a refusal. The message is not compared, because
            // the reference words its errors in its own way.
            refused = true;
        }
        if (!want["ok"].get<bool>()) {
            EXPECT_TRUE(refused) << "the reference refuses it";
            continue;
        }
        ASSERT_FALSE(refused);
        const auto& nodes = want["nodes"];
        // No node corresponds to an empty optional. A null that was found is different: it arrives
        // as a node and takes the comparison at the end of the loop.
        if (nodes.empty()) {
            EXPECT_EQ(got, std::nullopt);
            continue;
        }
        ASSERT_TRUE(got);
        const auto& first = nodes[0];
        if (first.is_string()) {
            auto s = first.get<std::string>();
            // The parser trims strings and the reference does not, so the expected text is trimmed
            // here: " B " has its first and last non-blank at index 1, which leaves "B". The npos
            // check covers a blank string, for which substr would throw.
            auto b = s.find_first_not_of(" \t\r\n");
            EXPECT_EQ(*got, b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
        } else {
            // Comparing parsed values and not text keeps number formatting and spacing out of it;
            // 22 and 22.0 would be equal.
            EXPECT_EQ(nlohmann::json::parse(*got), first);
        }
    }
}

}  // namespace
}  // namespace velmora::test
