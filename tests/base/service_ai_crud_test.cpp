/*
 * Tests a registry that finds CRUD implementers by entity name, and the JSON helpers that page,
 * merge and edit rows. Stub implementers go into an AppRegistry under their C++ type, and entry
 * functions fetch them back by that type when the AiCrudRegistry is wired. From then on the
 * registry answers by the name each stub reports, singly or as a paged catalogue. Wiring has to
 * come before such lookups and is accepted once per registry. The row helpers are free functions,
 * tested on plain JSON without the fixture.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "base/service/service_ai_crud.hpp"
#include "base/system/app_registry.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace service_ai_crud_test {

using nlohmann::json;
using namespace service_ai_crud;

// An implementer that only names itself; the data operations are unused here.
template <const char* Name, int Fields = 2>
struct Exposed : AiCrud {
    std::string_view entity() const override { return Name; }
    std::int32_t notify_entity_type() const override { return 1; }
    // Fields picks how many leading entries of metas are exposed and must lie in 0 to 3, since
    // first() may not reach past the array. The span stays valid after the return because metas is
    // static.
    std::span<const AiFieldMeta> fields() const override { return std::span(metas).first(Fields); }
    Task<Json> get(std::string) const override { co_return Json(); }
    Task<Json> insert(Json) const override { co_return Json(); }
    Task<Json> update(Json) const override { co_return Json(); }
    Task<Json> remove(std::string) const override { co_return Json(); }
    Task<Json> insert_many(std::vector<Json>) const override { co_return Json(); }
    Task<Json> delete_many(std::vector<std::string>) const override { co_return Json(); }
    Task<Json> list(std::uint64_t, std::uint64_t, std::optional<std::string>) const override { co_return Json(); }
    static constexpr AiFieldMeta metas[3] = {{false, "String", "id"}, {false, "String", "name"}, {true, "String", "token"}};
};

// A string literal cannot be a template argument, so the names are arrays with static storage
// whose addresses can.
constexpr char kSnippet[] = "snippet";
constexpr char kDevice[] = "device";
constexpr char kConfig[] = "config";
constexpr char kConfigSsh[] = "config_ssh";
constexpr char kAccountToken[] = "account_token";
// Reports the same entity name as the other device stub but is a type of its own, so the
// AppRegistry can hold both and the clash only shows when the names are compared.
struct OtherDevice : Exposed<kDevice> {};

template <class T>
AiCrudEntry entry() {
    // Nothing is looked up until the registry calls this with the app. The found pointer is then
    // converted to the AiCrud base.
    return [](AppRegistry& app) -> std::shared_ptr<AiCrud> { return app.get<T>(); };
}

class AiCrudRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The template arguments are part of the type, so an entry must name exactly what is added
        // here: Exposed<kDevice, 3> is registered, Exposed<kDevice> is not.
        app.add(std::make_shared<Exposed<kSnippet>>());
        app.add(std::make_shared<Exposed<kDevice, 3>>());
        app.add(std::make_shared<Exposed<kConfigSsh>>());
        app.add(std::make_shared<Exposed<kConfig, 1>>());
        app.add(std::make_shared<Exposed<kAccountToken>>());
        app.add(std::make_shared<OtherDevice>());
    }
    // Leaves OtherDevice out, as its name would collide with device. The entries are not in
    // alphabetical order, so a sorted result has to come from the registry.
    void wire_all_five() {
        registry.wire(app, {entry<Exposed<kSnippet>>(), entry<Exposed<kDevice, 3>>(), entry<Exposed<kConfigSsh>>(),
                            entry<Exposed<kConfig, 1>>(), entry<Exposed<kAccountToken>>()});
    }
    AppRegistry app;
    AiCrudRegistry registry;
};

TEST_F(AiCrudRegistryTest, wires_by_entity_name_and_finds_trimmed_names) {
    // The blank name is reported even though nothing is wired yet, so the name is checked before
    // the wiring state.
    EXPECT_EQ(error_text([&] { registry.handler("device"); }), "ai crud is not wired");
    EXPECT_EQ(error_text([&] { registry.handler("  "); }), "entity is empty");
    wire_all_five();

    std::vector<std::string> order;
    for (auto& h : registry.handlers()) order.emplace_back(h->entity());
    EXPECT_EQ(order, (std::vector<std::string>{"account_token", "config", "config_ssh", "device", "snippet"}));

    // Trimming covers the no-break space as well as the tab, and the ideographic space below. Case
    // is left alone: "Device" does not find device.
    EXPECT_EQ(registry.handler(" device\u00a0\t")->entity(), "device");
    EXPECT_EQ(error_text([&] { registry.handler("Device"); }), "unknown entity: Device");
    EXPECT_EQ(error_text([&] { registry.handler(" \u3000 "); }), "entity is empty");
    EXPECT_EQ(fatal_text([&] { wire_all_five(); }), "ai crud already wired");
}

TEST_F(AiCrudRegistryTest, registration_faults_are_fatal) {
    EXPECT_EQ(fatal_text([&] { registry.wire(app, {entry<Exposed<kDevice, 3>>(), entry<OtherDevice>()}); }),
              "duplicate ai crud entity device");
    // A new registry, so the result does not depend on what the failed wiring above left behind.
    // Exposed<kSnippet, 1> was never added to the app, although Exposed<kSnippet> was.
    AiCrudRegistry missing;
    EXPECT_EQ(fatal_text([&] { missing.wire(app, {entry<Exposed<kSnippet>>(), entry<Exposed<kSnippet, 1>>()}); }),
              "ai crud service missing");
}

TEST_F(AiCrudRegistryTest, entity_catalogue_pages_in_registry_order) {
    EXPECT_EQ(error_text([&] { registry.page_entities(0, 5, std::nullopt); }), "ai crud is not wired");
    wire_all_five();
    // Three of the five entities fit on the page, while total still says 5. The text comparison is
    // stable because json keeps its members sorted by key.
    auto page = registry.page_entities(0, 3, std::nullopt);
    EXPECT_EQ(page.dump(),
              R"({"limit":3,"offset":0,"rows":[{"entity":"account_token","fields":2},{"entity":"config","fields":1},)"
              R"({"entity":"config_ssh","fields":2}],"total":5})");
    // The search ignores case, and total counts the matches (1) instead of the whole catalogue.
    auto found = registry.page_entities(0, 20, "SSH");
    EXPECT_EQ(found["total"], 1);
    EXPECT_EQ(found["rows"][0]["entity"], "config_ssh");
}

// Ids run downwards, r25 to r01, so a page in ascending order proves that page_values sorted. The
// leading zero makes text order agree with number order; without it r10 would come before r2.
std::vector<json> numbered(int n) {
    std::vector<json> rows;
    for (int i = n; i >= 1; --i) rows.push_back({{"id", "r" + std::string(i < 10 ? "0" : "") + std::to_string(i)}});
    return rows;
}

TEST(PageValues, clamps_the_page_and_keeps_the_total) {
    struct Case {
        std::uint64_t offset, limit;
        std::uint64_t page_limit;
        std::vector<std::string> ids;
    };
    // A limit of 0 is raised to 1 and a limit of 100 cut to 20. Offset 23 of 25 rows leaves two on
    // the page, and an offset past the end leaves none but is reported back as given. In the last
    // case offset plus limit would wrap around in 64 bits, and the page must still be empty.
    for (const auto& c : std::vector<Case>{
             {0, 0, 1, {"r01"}},
             {0, 100, 20, {}},
             {30, 5, 5, {}},
             {23, 5, 5, {"r24", "r25"}},
             {UINT64_MAX, UINT64_MAX, 20, {}},
         }) {
        auto page = page_values(numbered(25), c.offset, c.limit, std::nullopt);
        EXPECT_EQ(page["limit"], c.page_limit);
        EXPECT_EQ(page["offset"], c.offset);
        EXPECT_EQ(page["total"], 25);
        // Only the row count is compared for this case, so its ids are left empty in the table.
        if (c.limit == 100) {
            EXPECT_EQ(page["rows"].size(), 20u);
            continue;
        }
        std::vector<std::string> ids;
        for (auto& r : page["rows"]) ids.push_back(r["id"]);
        EXPECT_EQ(ids, c.ids) << c.offset << "/" << c.limit;
    }
    EXPECT_EQ(page_values({}, 0, 5, std::nullopt).dump(), R"({"limit":5,"offset":0,"rows":[],"total":0})");
}

TEST(PageValues, sorts_by_text_id_and_filters_by_any_term) {
    std::vector<json> rows{
        {{"id", "b"}, {"host", "db1"}},
        {{"id", "a"}, {"name", "Web"}},
        {{"name", "no id"}},
        {{"id", 7}, {"name", "numeric id"}},
        {{"id", "c"}, {"host", "mail"}},
    };
    // A blank search filters nothing, so all five rows come back. The two without a text id lead,
    // in the order they were given, and the rest follow by id.
    auto all = page_values(rows, 0, 20, "   ");
    std::vector<std::string> order;
    for (auto& r : all["rows"]) order.push_back(r.dump());
    EXPECT_EQ(order, (std::vector<std::string>{R"({"name":"no id"})", R"({"id":7,"name":"numeric id"})",
                                               R"({"id":"a","name":"Web"})", R"({"host":"db1","id":"b"})",
                                               R"({"host":"mail","id":"c"})"}));

    // Whitespace splits the search into terms, and one matching term is enough: "web" hits the
    // name of row a, "db" the host of row b.
    auto found = page_values(rows, 0, 20, "WEB\tDB");
    EXPECT_EQ(found["total"], 2);
    EXPECT_EQ(found["rows"][0]["id"], "a");
    EXPECT_EQ(found["rows"][1]["id"], "b");
    // Member names take part in the match.
    EXPECT_EQ(page_values(rows, 0, 20, "name")["total"], 3);
    // Non-ASCII letters are lower-cased too.
    EXPECT_EQ(page_values({json{{"id", "x"}, {"name", "ÄRGER"}}}, 0, 20, "äR")["total"], 1);
}

TEST(MergeRow, patch_wins_except_kept_nulls) {
    const json current{{"id", "1"}, {"note", "x"}, {"port", 22}};
    const json patch{{"note", nullptr}, {"port", 2222}};
    // For a member listed here, a null in the patch means "leave it": note stays "x". Without the
    // list the same null overwrites the value. Port becomes 2222 either way.
    std::vector<std::string> keep{"note"};
    EXPECT_EQ(merge_row(current, patch, keep), (json{{"id", "1"}, {"note", "x"}, {"port", 2222}}));
    EXPECT_EQ(merge_row(current, patch, {}), (json{{"id", "1"}, {"note", nullptr}, {"port", 2222}}));
    EXPECT_EQ(merge_row(current, json{{"extra", true}}, {}), (json{{"extra", true}, {"id", "1"}, {"note", "x"}, {"port", 22}}));

    // Neither argument is an object here, and the complaint is about the patch, so the patch is
    // checked first.
    EXPECT_EQ(error_text([&] { merge_row(json::array(), json::array(), {}); }), "row must be an object");
    EXPECT_EQ(error_text([&] { merge_row(json("x"), json::object(), {}); }), "current row is not an object");
}

TEST(TakeOptionalString, removes_the_member_and_trims_it) {
    struct Case {
        json row;
        std::optional<std::string> expected;
        const char* error;
    };
    // Each case is copied because the call removes the member from the row it is given. Absent,
    // null, empty and blank values all come out as no value; only a value of another type is an
    // error.
    for (auto c : std::vector<Case>{
             {{{"group_id", "  g1 "}}, "g1", nullptr},
             {{{"group_id", ""}}, std::nullopt, nullptr},
             {{{"group_id", " \u00a0"}}, std::nullopt, nullptr},
             {{{"group_id", nullptr}}, std::nullopt, nullptr},
             {json::object(), std::nullopt, nullptr},
             {{{"group_id", 5}}, std::nullopt, "field group_id must be a string"},
         }) {
        if (c.error) {
            EXPECT_EQ(error_text([&] { take_optional_string(c.row, "group_id"); }), c.error);
        } else {
            EXPECT_EQ(take_optional_string(c.row, "group_id"), c.expected);
        }
        EXPECT_EQ(c.row, json::object()) << "the member stays gone, also after a failure";
    }
    json arr = json::array();
    EXPECT_EQ(error_text([&] { take_optional_string(arr, "group_id"); }), "row must be an object");
}

}  // namespace
}  // namespace velmora::test
