/*
 * Checks how the records exchanged with the account service are read from JSON and written back,
 * down to the exact error text. Most bodies go through decode_error, which decodes into a given
 * type and returns the bare message, or "ok" if nothing was thrown, so good and bad bodies share a
 * table. Where the resulting values or written text matter, the tests call from_text and to_text
 * directly. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/api/server/account_records.hpp"
#include "core/api/server/market_records.hpp"
#include "core/api/server/result_model.hpp"
#include "core/api/server/system_config.hpp"
#include "core/api/decode_error.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora {
namespace test_account_records {

using test::decode_error;

TEST(AccountServiceRecords, reply_envelope_and_shared_settings) {
    using Envelope = server::ResultModel<server::SystemConfig>;
    struct Case {
        const char* text;
        const char* error;
    };
    // A record may also come as an array with one element per field, and then each position must
    // be filled: the null in the third place is accepted, but leaving it out is an error. A
    // repeated key is refused in the envelope and in the nested settings alike. 2147483648 is one
    // more than an i32 can hold.
    const Case cases[] = {
        {R"({"code":200,"message":"OK","data":{}})", "ok"},
        {R"({"code":200,"message":"OK","data":{"loginUrl":null,"other":[{"a":1}]}})", "ok"},
        {R"([200,"OK",null])", "ok"},
        {R"({})", "missing field `code`"},
        {R"({"code":200})", "missing field `message`"},
        {R"({"code":200,"message":null})", "invalid type: null, expected a string"},
        {R"({"code":2147483648,"message":""})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"code":200,"code":200,"message":""})", "duplicate field `code`"},
        {R"([200,"OK"])", "invalid length 2, expected struct ResultModel with 3 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct ResultModel"},
        {R"({"code":200,"message":"","data":{"embeddingDim":"5"}})", "invalid type: string \"5\", expected i32"},
        {R"({"code":200,"message":"","data":{"embeddingDim":1.5}})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"code":200,"message":"","data":{"loginUrl":"a","loginUrl":"b"}})", "duplicate field `loginUrl`"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<Envelope>(c.text), c.error) << c.text;

    // Each key gets a different value, so a key bound to the wrong field shows up in the checks
    // below.
    auto all = json::from_text<server::SystemConfig>(
        R"({"loginUrl":"l","portalUrl":"p","embeddingDim":-1,"websiteUrl":"w","visionMaxPixels":2,)"
        R"("toolMirrorUrl":"t","visionJpegQuality":3,"embeddingBatchSize":4,"assistAiProvideId":"a",)"
        R"("suggestAiProvideId":"s","visionAiProvideId":"v","imageGenAiProvideId":"i","embeddingAiProvideId":"e"})");
    EXPECT_EQ(all.embedding_dim, -1);
    EXPECT_EQ(all.image_gen_ai_provide_id, "i");
    EXPECT_EQ(all.website_url, "w");
    // Every setting is optional: an empty object gives the same record as a default-constructed
    // one.
    EXPECT_EQ(json::from_text<server::SystemConfig>("{}"), server::SystemConfig{});
}

TEST(AccountServiceRecords, account_and_sync_bodies) {
    struct Case {
        std::string error;
        std::string got;
    };
    // Each row decodes into its own type, so the calls run while the table is built and only their
    // texts are kept. An optional field such as stack may be absent or null in an object, yet the
    // array form still needs its place. 300 is refused because an i8 ends at 127.
    const Case cases[] = {
        {"missing field `password`", decode_error<ReqAccountLogin>(R"({"email":"a"})")},
        {"ok", decode_error<ReqAccountLogin>(R"({"email":"a","password":"b","x":{}})")},
        {"missing field `email`", decode_error<ReqAccountRegister>(R"({"password":"p"})")},
        {"ok", decode_error<ReqReportError>(R"({"source":"s","message":"m"})")},
        {"ok", decode_error<ReqReportError>(R"({"source":"s","message":"m","stack":null})")},
        {"invalid length 2, expected struct ReqReportError with 3 elements", decode_error<ReqReportError>(R"(["s","m"])")},
        {"ok", decode_error<CloudSyncChoice>(R"({"sync_type":4,"id":"x","side":3})")},
        {"invalid value: integer `300`, expected i8", decode_error<CloudSyncChoice>(R"({"sync_type":4,"id":"x","side":300})")},
        {"missing field `choices`", decode_error<ReqCloudSyncApply>(R"({"op":1,"password":"secret"})")},
        {"ok", decode_error<ReqCloudSyncApply>(R"({"op":1,"password":"secret","choices":[]})")},
        {"missing field `op`", decode_error<ReqCloudSyncApply>(R"({"choices":[]})")},
        {"missing field `type`", decode_error<RespUserCloudSync>(R"({})")},
        {"missing field `updateTime`", decode_error<RespCloudSyncStatus>(R"({"hasBackup":true})")},
        {"invalid type: string \"x\", expected struct ReqFeedback", decode_error<ReqFeedback>(R"("x")")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.error);

    EXPECT_EQ(json::to_text(json::from_text<RespUserAccount>("{}")), R"({"id":null,"email":null})");
    EXPECT_EQ(json::to_text(RespCloudSyncStatus{true, 7}), R"({"hasBackup":true,"updateTime":7})");
    EXPECT_EQ(json::to_text(std::vector<ReqUserCloudSyncItem>{{0, "v"}, {4, "p"}}),
              R"([{"type":0,"payload":"v"},{"type":4,"payload":"p"}])");
    // The object parsed as b then a is written as a then b, because its keys are kept sorted. A
    // default Value is written as null.
    RespCloudSyncConflict conflict{4, "id1", json::Value::parse(R"({"b":1,"a":2})"), json::Value()};
    EXPECT_EQ(json::to_text(RespCloudSyncPrepare{{conflict}}),
              R"({"conflicts":[{"sync_type":4,"id":"id1","local":{"a":2,"b":1},"cloud":null}]})");
}

TEST(AccountServiceRecords, market_and_provider_templates) {
    // Gives only the three fields that are required. The rest take defaults, and the unknown key
    // is ignored.
    auto item = json::from_text<McpMarketItem>(R"({"id":"m1","name":"fs","runtime":0,"extra":[1]})");
    EXPECT_EQ(item.sort, 0);
    EXPECT_FALSE(item.enabled);
    EXPECT_EQ(item.update_time, 0);
    EXPECT_EQ(json::to_text(item),
              R"({"id":"m1","sort":0,"enabled":false,"name":"fs","title":null,"description":null,"icon":null,)"
              R"("category":null,"runtime":0,"pkg":null,"args":null,"envKeys":null,"url":null,"homepage":null,)"
              R"("updateTime":0})");
    EXPECT_EQ(decode_error<McpMarketItem>(R"({"id":"m1","name":"fs"})"), "missing field `runtime`");
    // The 3 is not the array's length, which is 1. After id, sort and enabled can fall back to
    // defaults, so the first element that is really missed is name, at position 3 counted from 0.
    EXPECT_EQ(decode_error<McpMarketItem>(R"(["m1"])"), "invalid length 3, expected struct McpMarketItem with 15 elements");

    auto install = json::from_text<ReqMcpMarketInstall>(R"({"marketId":"m1"})");
    EXPECT_TRUE(install.env.empty());
    // Inside a map a repeated key is allowed and the last value wins, unlike a repeated field of a
    // record.
    install = json::from_text<ReqMcpMarketInstall>(R"({"marketId":"m1","env":{"K":"a","K":"b"}})");
    EXPECT_EQ(install.env.at("K"), "b");
    EXPECT_EQ(decode_error<ReqMcpMarketInstall>(R"({"marketId":"m1","env":{"K":1}})"),
              "invalid type: integer `1`, expected a string");
    auto keys = json::from_text<std::vector<McpMarketEnvKey>>(R"([{"key":"TOKEN"}])");
    EXPECT_FALSE(keys.at(0).required);

    // The two empty members are written differently: default_url appears as null, while
    // no_thinking is left out until it is set below.
    RespAiProviderInfo info{"Custom", 99, {{"m", 8192, true, std::nullopt}}, std::nullopt};
    EXPECT_EQ(json::to_text(info),
              R"({"name":"Custom","provide_id":99,"models":[{"name":"m","max_token":8192,"vision":true}],)"
              R"("default_url":null})");
    info.models[0].no_thinking = json::Value::parse(R"({"thinking":{"type":"disabled"}})");
    EXPECT_NE(json::to_text(info).find(R"("no_thinking":{"thinking":{"type":"disabled"}})"), std::string::npos);
}

}  // namespace
}  // namespace velmora
