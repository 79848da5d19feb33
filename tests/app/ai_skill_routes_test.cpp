// Skills over the local API: insert and update check and trim a skill, the
// batch insert stores rows as sent.
#include "app/ai_data_fixture.hpp"

namespace velmora::test {
namespace ai_skill_routes_test {

using nlohmann::json;

// json::update overwrites by key, so a test names just the fields it varies: skill({{"id",
// "given"}}) still has sort 3 and name deploy. The default id is empty, which makes an insert
// generate one.
json skill(json changes = json::object()) {
    json s = {{"id", ""}, {"sort", 3}, {"name", "deploy"}, {"content", "steps"}, {"description", ""}};
    s.update(changes);
    return s;
}

// The character takes three bytes in UTF-8, so han(255) is 765 bytes; a limit counted in bytes
// would refuse it.
std::string han(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "技";
    return s;
}

TEST_F(AiDataApi, SkillInsertAndUpdateTrimTheSkillAndRefuseWhatTheChecksRefuse) {
    auto saved = ok_data("POST", "/ai_skill/insert",
                         skill({{"name", " \u3000deploy "}, {"content", "\n steps \t"}, {"description", " why "}}).dump());
    const std::string id = saved["id"];
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(saved, (json{{"id", id}, {"sort", 3}, {"name", "deploy"}, {"content", "steps"}, {"description", "why"}}));
    EXPECT_EQ(ok_data("POST", "/ai_skill/insert", skill({{"id", "given"}, {"description", han(255)}}).dump())["id"],
              "given")
        << "255 characters of three bytes each pass";

    // The first two rows break two rules each and so pin the order of the checks: name, then
    // content, then description. In the last row the spaces make 258 characters and trimming
    // leaves 256, still one too many.
    struct Case {
        json changes;
        int code;
    } refused[] = {
        {{{"name", "  "}, {"content", ""}}, 40044},
        {{{"content", " \n"}, {"description", han(256)}}, 40045},
        {{{"description", han(256)}}, 40046},
        {{{"description", " " + han(256) + " "}}, 40046},
    };
    for (const auto& c : refused) {
        for (const auto* route : {"/ai_skill/insert", "/ai_skill/update"}) {
            auto changes = c.changes;
            // An update with an empty id is refused with code 500, so the stored id goes in to let
            // the text checks answer.
            if (std::string(route) == "/ai_skill/update") changes["id"] = id;
            EXPECT_EQ(envelope("POST", route, skill(changes).dump()), (json{{"code", c.code}, {"message", nullptr}}))
                << route << " " << c.changes;
        }
    }
    // The two inserts above; the eight refused calls stored nothing and left the first row as it
    // was.
    EXPECT_EQ(count("ai_skill"), "2");
    EXPECT_EQ(count("ai_skill", "id = '" + id + "' AND name = 'deploy' AND description = 'why'"), "1");

    // An update replaces the whole row: the default empty description overwrites "why".
    EXPECT_EQ(ok_data("POST", "/ai_skill/update", skill({{"id", id}, {"name", " renamed "}, {"sort", 9}}).dump()),
              (json{{"id", id}, {"sort", 9}, {"name", "renamed"}, {"content", "steps"}, {"description", ""}}));
    EXPECT_EQ(envelope("POST", "/ai_skill/update", skill({{"id", "nope"}}).dump()),
              (json{{"code", 500}, {"message", "update target not found in cache for id: nope"}}));
    EXPECT_EQ(envelope("POST", "/ai_skill/update", skill().dump()),
              (json{{"code", 500}, {"message", "update requires non-empty id"}}));
    // Written by hand because skill() would fill in the sort.
    EXPECT_EQ(call("POST", "/ai_skill/insert", R"({"name":"x","content":"y"})").status, 422u) << "sort is required";
}

TEST_F(AiDataApi, TheSkillBatchInsertStoresRowsAsSent) {
    // A blank name, empty content and 300 characters are each refused by the single insert.
    auto rows = ok_data("POST", "/ai_skill/insert_batch",
                        json::array({skill({{"name", " "}, {"content", ""}, {"description", han(300)}}),
                                     skill({{"name", " padded "}})})
                            .dump());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(count("ai_skill", "name = ' ' AND content = ''"), "1");
    EXPECT_EQ(count("ai_skill", "name = ' padded '"), "1");
}

}  // namespace
}  // namespace velmora::test
