// Records declared inside class templates (envelopes generic over a payload).
#include <gtest/gtest.h>

#include "core/json/codec_impl.hpp"
#include "core/json/test_records.hpp"

namespace velmora::test {
namespace test_generic_records {

template <class T>
struct Reply {
    std::int32_t code = 0;
    std::string message;
    std::optional<T> data;
    VELMORA_JSON_CLASS(Reply, (code, message, data))
};

std::string error_of(std::string_view text) {
    try {
        json::from_text<Reply<ReqGroupSet>>(text);
        return "";
    } catch (const json::DecodeError& e) {
        return e.what();
    }
}

TEST(GenericRecord, envelope_over_a_payload) {
    auto r = json::from_text<Reply<ReqGroupSet>>(R"({"data":{"group_id":"g","device_id":"d"},"message":"","code":200})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.data, (ReqGroupSet{"g", "d"}));
    EXPECT_FALSE(json::from_text<Reply<ReqGroupSet>>(R"({"code":1,"message":"m","data":null})").data.has_value());

    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{}", "missing field `code` at line 1 column 2"},
        {R"({"code":1})", "missing field `message` at line 1 column 10"},
        {R"({"code":1,"message":null})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"code":2147483648,"message":""})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
        {R"({"code":1,"code":1})", "duplicate field `code` at line 1 column 16"},
        {R"([200,"ok"])", "invalid length 2, expected struct Reply with 3 elements at line 1 column 10"},
        {R"([200,"ok",null,1])", "trailing characters at line 1 column 16"},
        {R"({"code":1,"message":"m","data":{"group_id":"g"}})",
         "missing field `device_id` at line 1 column 47"},
        {"1", "invalid type: integer `1`, expected struct Reply at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace velmora::test
