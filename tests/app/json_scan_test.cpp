// The one-pass array scan of socket.io packets beside a full JSON parser:
// both must accept and refuse the same texts, and the elements the scan
// gives must be the parsed array's elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/json_scan.hpp"

namespace velmora::http {
namespace {

// What the parser says of `text`: the array's elements, or none.
std::optional<nlohmann::json> parsed_array(const std::string& text) {
    if (!nlohmann::json::accept(text)) return std::nullopt;
    auto value = nlohmann::json::parse(text);
    if (!value.is_array()) return std::nullopt;
    return value;
}

void expect_same(const std::string& text) {
    auto want = parsed_array(text);
    auto got = json_array_elements(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!got) return;
    ASSERT_EQ(got->size(), want->size()) << text;
    for (std::size_t i = 0; i < got->size(); ++i) {
        auto element = nlohmann::json::parse((*got)[i]);
        EXPECT_EQ(element, (*want)[i]) << text << " element " << i;
    }
}

TEST(JsonScan, agrees_with_a_full_parse_on_hand_picked_texts) {
    const char* texts[] = {
        R"(["msg",{"type":2,"session_id":"s","payload":{"data":"ls\r"}}])",
        R"([])", R"( [ ] )", R"([1,2])", R"([[],{}])", R"([{"a":[1,{"b":"]}"}]},"[,]"])",
        R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])", R"(["é"])",
        R"([-0,0.5,1e5,-1.25E-3,1E+2])", R"([true,false,null])", R"([1e-400,1.7e308])",
        // Refused alike.
        R"([01])", R"([1.])", R"([.5])", R"([-])", R"([1e])", R"([+1])", R"([1,])", R"([,1])",
        R"({"a":1})", R"("text")", R"(1)", R"([1] x)", R"([1]])", R"([[1])", R"([{]})", R"([{"a"}])",
        R"([{"a":}])", R"([{1:2}])", R"([{"a":1,}])", R"(["\x"])", R"(["\ud800"])", R"(["\udc00"])",
        R"(["\ud800\u0041"])", R"(["\u12"])", "[\"a\tb\"]", "[\"a\nb\"]", R"([tru])", R"([nul])", R"([True])",
        R"([1e400])", R"([-2.5E+309])", R"([1.8e308])",
        "", " ", "[", "]", "[\"", "[\"\\", "[\"\xff\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[1]\xff",
    };
    for (const char* t : texts) expect_same(t);
    // Integers past a double's range without an exponent.
    expect_same("[" + std::string(400, '9') + "]");
    expect_same("[" + std::string(300, '9') + "]");
}

// Seeds cut, spliced and flipped at random: a fixed seed, so a failure
// shows again with its text.
TEST(JsonScan, agrees_with_a_full_parse_on_mutated_packets) {
    const std::vector<std::string> seeds = {
        R"(["msg",{"type":2,"session_id":"s1","payload":{"data":"a\u00e9\"b"}}])",
        R"(["msg",{"type":0,"payload":{"data":{"shellId":"linux.bash","size":{"cols":80,"rows":24}}}}])",
        R"([{"a":[1,-2.5e3,true,null,{"b":[]}]},"x",[[["\ud83d\ude00"]]]])",
    };
    const std::string pieces[] = {"[", "]", "{", "}", ",", ":", "\"", "\\", "\\u", "d800", "0", "-", ".", "e",
                                  "1", " ", "true", "null", "\x80", "\xc3\xa9", "\t", "\n"};
    std::mt19937 rng(20261231);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 40000; ++round) {
        std::string text = seeds[pick(seeds.size())];
        for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
            const std::size_t at = pick(text.size() + 1);
            switch (pick(4)) {
                case 0: text.insert(at, pieces[pick(std::size(pieces))]); break;
                case 1: text.erase(at, 1 + pick(3)); break;
                case 2:
                    if (at < text.size()) text[at] = static_cast<char>(rng());
                    break;
                default: text.resize(at); break;
            }
        }
        expect_same(text);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace velmora::http
