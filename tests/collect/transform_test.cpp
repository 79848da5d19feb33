// The indicator transform language: results, errors and its three limits.
#include <gtest/gtest.h>

#include <string>

#include "collect/parser/parser_transform.hpp"
#include "core/error.hpp"

namespace velmora::test {
namespace transform_test {

namespace pt = parser_transform;

std::string outcome(const std::string& expr, const std::string& value) {
    try {
        return pt::transform(expr, value);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(Transform, turns_parsed_text_into_number_text) {
    struct Case {
        const char* expr;
        const char* value;
        const char* want;
    };
    const Case cases[] = {
        {"value * 8", "125", "1000"},
        {"value / 100", "4200", "42"},
        {"value / 100", "4250", "42.5"},
        {"value * 1024", "1.5", "1536"},
        {"value * 1", " 7 ", "7"},
        {"true", "x", "1"},
        {"false", "x", "0"},
        {"\" 42 \"", "x", "42"},
        {"value", "3.25", "3.25"},
        {"2.0", "", "2"},
        {"0.25", "", "0.25"},
        {"1e21 * 1.0", "", "1000000000000000000000"},
        {"-value", "5", "-5"},
        {"if value == \"up\" { 1 } else { 0 }", "up", "1"},
        {"if value == \"up\" { 1 } else { 0 }", "down", "0"},
        {"if value > 90 { 2 } else if value > 50 { 1 } else { 0 }", "75", "1"},
        {"let x = value * 2; x + 1", "20", "41"},
        {"let n = 0; let i = 0; while i < 5 { n = n + i; i = i + 1 }; n", "", "10"},
        {"max(value, 10) + min(1, 2)", "3", "11"},
        {"round(value)", "2.5", "3"},
        {"value + \"\"", "12", "12"},
        {"\"inf\"", "", "inf"},
        {"\"NaN\"", "", "NaN"},
        {"value", "abc", "error: script returned \"abc\", which is not a number"},
        {"\"n/a\"", "", "error: script returned \"n/a\", which is not a number"},
        {"let x = 1;", "", "error: script returned a () value that cannot be converted to a number"},
        {"if false { 1 }", "", "error: script returned a () value that cannot be converted to a number"},
        {"value * 2", "abc", "error: operator * is not defined for string and i64"},
        {"10 / 0", "", "error: division by zero"},
        {"9223372036854775807 + 1", "", "error: arithmetic overflow"},
        {"1 +", "", "error: syntax error at line 1, column 4: expected an expression, found end of script"},
        {"valu * 8", "", "error: syntax error at line 1, column 1: unknown variable 'valu'"},
        {"system(\"ls\")", "", "error: syntax error at line 1, column 1: unknown function 'system'"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.expr, c.value), c.want) << c.expr << " with " << c.value;
}

TEST(Transform, blank_expression_passes_any_text_through) {
    EXPECT_EQ(pt::transform("", "not a number"), "not a number");
    EXPECT_EQ(pt::transform("  \n", " 5 "), " 5 ");
    EXPECT_NO_THROW(pt::check(""));
    EXPECT_NO_THROW(pt::check("   "));
}

TEST(Transform, check_compiles_without_running) {
    EXPECT_NO_THROW(pt::check("value * 8"));
    EXPECT_NO_THROW(pt::check("10 / 0"));  // a run-time error is not a compile error
    EXPECT_NO_THROW(pt::check("while true { }"));
    EXPECT_THROW(pt::check("value *"), Error);
    EXPECT_THROW(pt::check("if value { 1 } else"), Error);
    EXPECT_THROW(pt::check("\"open"), Error);
}

TEST(Transform, nesting_is_limited_to_32) {
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '(') + "value" + std::string(static_cast<std::size_t>(depth), ')');
    };
    EXPECT_EQ(outcome(nested(20), "4"), "4");
    auto deep = outcome(nested(40), "4");
    EXPECT_NE(deep.find("nested too deeply (limit 32)"), std::string::npos) << deep;
    std::string blocks;
    for (int i = 0; i < 40; ++i) blocks += "if true { ";
    blocks += "1";
    for (int i = 0; i < 40; ++i) blocks += " }";
    EXPECT_NE(outcome(blocks, "").find("nested too deeply"), std::string::npos);
}

TEST(Transform, endless_loop_stops_at_the_operation_limit) {
    EXPECT_EQ(outcome("while true { }", ""), "error: script exceeded its limit of 10000 operations");
    EXPECT_EQ(outcome("let i = 0; while i >= 0 { i = i + 1 }; i", ""),
              "error: script exceeded its limit of 10000 operations");
}

TEST(Transform, strings_are_limited_to_65536_bytes) {
    EXPECT_EQ(outcome("let s = \"xxxxxxxxxxxxxxxx\"; let i = 0; while i < 20 { s = s + s; i = i + 1 }; 1", ""),
              "error: string exceeds the limit of 65536 bytes");
}

TEST(Transform, compiled_program_runs_for_many_values) {
    auto program = pt::compile("value * 8");
    EXPECT_EQ(pt::run(*program, "1"), "8");
    EXPECT_EQ(pt::run(*program, "0.5"), "4");
    EXPECT_EQ(pt::run(*program, "-3"), "-24");
}

}  // namespace
}  // namespace velmora::test
