// The merge of one table and the JSON equality behind conflicts: tables of
// rows, no crypto.
#include <gtest/gtest.h>

#include "core/api/result_model.hpp"
#include "platform/service/cloud_sync_merge.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace cloud_sync_merge_test {

using nlohmann::json;
namespace cs = cloud_sync;

// The text must be a JSON array. The rows are copied out because the parsed document lives only as
// long as the loop.
std::vector<json> rows(const char* text) {
    std::vector<json> out;
    for (auto& r : json::parse(text)) out.push_back(r);
    return out;
}

// Equality here is stricter than the == of nlohmann::json, which takes 1 and 1.0 as equal. Member
// order does not count, array order does, and a member that is null differs from one that is
// absent. In the last case -1 and 18446744073709551615 have the same 64 bits, so a comparison by
// cast would wrongly match them.
TEST(CloudSyncJsonEqual, by_value_and_kind) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {R"({"a":1})", R"({"a":1.0})", false},
        {R"(1)", R"(1.0)", false},
        {R"(1.5)", R"(1.5)", true},
        {R"([1,2])", R"([2,1])", false},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {R"({"a":null})", R"({"a":null})", true},
        {R"("1")", R"(1)", false},
        {R"(true)", R"(1)", false},
        {R"({"u":{"x":[{"k":"v"}]}})", R"({"u":{"x":[{"k":"w"}]}})", false},
        {R"(-1)", R"(18446744073709551615)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Checked in both directions, since the answer must not depend on which side is the cloud.
        EXPECT_EQ(cs::json_equal(json::parse(c.a), json::parse(c.b)), c.equal);
        EXPECT_EQ(cs::json_equal(json::parse(c.b), json::parse(c.a)), c.equal);
    }
    // Signed and unsigned forms of one integer are equal.
    EXPECT_TRUE(cs::json_equal(json(std::int64_t{7}), json(std::uint64_t{7})));
}

TEST(CloudSyncMerge, union_by_id_with_choices) {
    // c1 comes twice: the later row's value wins but keeps the first one's place, so the merged
    // list starts with v 2.
    const auto cloud = rows(R"([{"id":"c1","v":1},{"id":"both","v":"cloud"},{"id":"same","v":0},{"id":"c1","v":2}])");
    // "same" differs from its cloud row only in member order and is no conflict. The row "000000"
    // is the skip id passed below and must not appear in the result. Rows found only here follow
    // the cloud's rows.
    const auto local = rows(R"([{"id":"l1"},{"v":0,"id":"same"},{"id":"both","v":"local"},{"id":"000000"}])");
    struct Case {
        std::string name;
        std::vector<CloudSyncChoice> choices;
        std::string merged;  // or the failure's code
        int code = 0;
    } cases[] = {
        {"side 1 keeps the local row", {{16, "both", 1}},
         R"([{"id":"c1","v":2},{"id":"both","v":"local"},{"id":"same","v":0},{"id":"l1"}])"},
        {"side 2 keeps the cloud row", {{16, "both", 2}},
         R"([{"id":"c1","v":2},{"id":"both","v":"cloud"},{"id":"same","v":0},{"id":"l1"}])"},
        {"the later choice wins", {{16, "both", 2}, {16, "both", 1}},
         R"([{"id":"c1","v":2},{"id":"both","v":"local"},{"id":"same","v":0},{"id":"l1"}])"},
        {"no choice", {}, "", 40033},
        {"a choice of another table", {{15, "both", 1}}, "", 40033},
        {"choices of rows in no conflict are ignored", {{16, "both", 1}, {16, "same", 2}, {16, "l1", 2}},
         R"([{"id":"c1","v":2},{"id":"both","v":"local"},{"id":"same","v":0},{"id":"l1"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<json> out;
        // choice_map() runs inside the measured call as well, so a failure of either function
        // would give the code.
        EXPECT_EQ(biz_code_of([&] {
                      out = cs::build_merged(16, "000000", cloud, local, cs::choice_map(c.choices), false);
                  }),
                  c.code);
        // A failing case has no merged list to parse; its text is empty.
        if (!c.code) EXPECT_EQ(json(out), json::parse(c.merged));
    }
    // Sides are 1 or 2; a 3 is refused while the map is built, before any rows are looked at.
    EXPECT_EQ(biz_code_of([] { cs::choice_map({{16, "x", 3}}); }), 40033);
}

TEST(CloudSyncMerge, an_unchanged_cloud_leaves_the_local_rows) {
    const auto cloud = rows(R"([{"id":"gone"},{"id":"both","v":"cloud"}])");
    const auto local = rows(R"([{"id":"both","v":"local"},{"id":"000000"},{"id":"new"}])");
    // The last argument says that the cloud is unchanged. Then "gone", which only the cloud has,
    // is not brought back, and the differing "both" needs no choice although the map is empty.
    auto out = cs::build_merged(1, "000000", cloud, local, {}, true);
    EXPECT_EQ(json(out), json::parse(R"([{"id":"both","v":"local"},{"id":"new"}])"));
    // Without a skip id every local row stays.
    EXPECT_EQ(cs::build_merged(2, std::nullopt, cloud, local, {}, true).size(), 3u);
}

// A bad id on either side stops the merge with an error instead of dropping the row, since a row
// without a usable id cannot be paired.
TEST(CloudSyncMerge, bad_ids_end_the_merge) {
    struct Case {
        const char* cloud;
        const char* local;
        std::string error;
    } cases[] = {
        {R"([{"id":5}])", "[]", "cloud sync item id must be string"},
        {"[]", R"([{"id":""}])", "cloud sync item id is empty"},
        {R"([{"name":"x"}])", "[]", "cloud sync item missing id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_text([&] { cs::build_merged(16, std::nullopt, rows(c.cloud), rows(c.local), {}, false); }),
                  c.error);
    }
}

}  // namespace
}  // namespace velmora::test
