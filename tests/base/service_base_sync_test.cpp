/*
 * Tests how sync participants are gathered into one ordered list, how duplicate cloud rows are
 * thinned out, and how an insert error is recognised as "row exists". Stub participants carry
 * their sync type as a template argument, are stored in an AppRegistry and are fetched back by
 * entry functions when a SyncRegistry is wired. The list can be read only after a successful
 * wiring. The other tests pass JSON rows or errors straight to free functions and need no
 * registry.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "base/service/service_base_sync.hpp"
#include "base/system/app_registry.hpp"
#include "support/error_text.hpp"
#include "core/api/result_model.hpp"

namespace velmora::test {
namespace service_base_sync_test {

using nlohmann::json;
using service_base_sync::SyncRegistry;

template <int Type>
struct Participant : BaseSync {
    // Type has to fit in eight signed bits (up to 127), or the cast would report another number.
    std::int8_t sync_type() const override { return static_cast<std::int8_t>(Type); }
    boost::asio::awaitable<json> export_current() const override { co_return json::array(); }
    boost::asio::awaitable<void> import_cloud(json) const override { co_return; }
};
// A second participant claiming an existing type.
struct AlsoFour : Participant<4> {};

template <class T>
SyncEntry entry() {
    return [](AppRegistry& app) -> std::shared_ptr<BaseSync> { return app.get<T>(); };
}

// The fold adds one default-constructed object per listed type, in the order of the template
// arguments.
template <class... T>
AppRegistry registry_with() {
    AppRegistry app;
    (app.add(std::make_shared<T>()), ...);
    return app;
}

// Widened to int, so that a failed comparison prints numbers instead of characters.
std::vector<int> types(const service_base_sync::Participants& list) {
    std::vector<int> out;
    for (auto& p : list) out.push_back(p->sync_type());
    return out;
}

TEST(SyncRegistry, wires_participants_in_sync_type_order) {
    // Registered and wired in the same unsorted order, so the ascending list below can only come
    // from the registry.
    auto app = registry_with<Participant<37>, Participant<1>, Participant<16>, Participant<4>, Participant<2>>();
    SyncRegistry registry;
    EXPECT_EQ(fatal_text([&] { registry.all(); }), "cloud sync not wired");

    registry.wire(app, {entry<Participant<37>>(), entry<Participant<1>>(), entry<Participant<16>>(),
                        entry<Participant<4>>(), entry<Participant<2>>()});
    EXPECT_EQ(types(registry.all()), (std::vector<int>{1, 2, 4, 16, 37}));

    // A second wiring is refused and the first list stays.
    EXPECT_EQ(fatal_text([&] { registry.wire(app, {entry<Participant<2>>()}); }), "cloud sync already wired");
    EXPECT_EQ(types(registry.all()).size(), 5u);
}

TEST(SyncRegistry, registration_faults_are_fatal) {
    auto app = registry_with<Participant<4>, AlsoFour, Participant<5>>();
    SyncRegistry dup;
    // Participant<4> and AlsoFour are distinct types and both resolve from the app; the clash is
    // in the number they report.
    EXPECT_EQ(fatal_text([&] { dup.wire(app, {entry<Participant<5>>(), entry<Participant<4>>(), entry<AlsoFour>()}); }),
              "duplicate cloud sync type 4");
    SyncRegistry missing;
    EXPECT_EQ(fatal_text([&] { missing.wire(app, {entry<Participant<5>>(), entry<Participant<9>>()}); }),
              "sync service missing");
    // The failed wiring leaves nothing behind: Participant<5> was resolvable, yet the registry
    // still counts as not wired.
    EXPECT_EQ(fatal_text([&] { missing.all(); }), "cloud sync not wired");
}

TEST(SyncRegistry, default_merge_and_skip_id) {
    Participant<1> p;
    std::vector<json> rows{json{{"id", "a"}}, json{{"id", "b"}}};
    // The default merge gives back its first argument and ignores the others, so row c does not
    // appear.
    EXPECT_EQ(p.merged(rows, {json{{"id", "c"}}}, {json::object()}, 2), rows);
    EXPECT_FALSE(p.skip_id());
}

// Rows a and c share device d1 while b is alone on d2, which gives one group with a choice and one
// without.
std::vector<json> job_devices() {
    return {json{{"id", "a"}, {"device_id", "d1"}}, json{{"id", "b"}, {"device_id", "d2"}},
            json{{"id", "c"}, {"device_id", "d1"}}};
}

std::vector<std::string> ids(const std::vector<json>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.at("id"));
    return out;
}

TEST(KeepReferenced, keeps_referenced_rows_of_each_group) {
    struct Case {
        std::set<std::string, std::less<>> referenced;
        std::vector<std::string> expected;
    };
    // Rows with the same device_id form a group, and groups come out in order of first appearance.
    // A group keeps its referenced rows, or its first row when none is referenced. With {"c"},
    // group d1 yields c instead of a, then d2 yields b. With {"a", "c"} both stay and stand
    // together, so c moves ahead of b.
    for (const auto& c : std::vector<Case>{
             {{"c"}, {"c", "b"}},
             {{}, {"a", "b"}},
             {{"a", "c"}, {"a", "c", "b"}},
             {{"b"}, {"a", "b"}},
         }) {
        EXPECT_EQ(ids(service_base_sync::keep_referenced(job_devices(), "device_id", c.referenced)), c.expected);
    }
    EXPECT_TRUE(service_base_sync::keep_referenced({}, "device_id", {"a"}).empty());
}

TEST(KeepReferenced, refuses_rows_without_usable_members) {
    struct Case {
        std::vector<json> rows;
        const char* member;
        const char* message;
    };
    // The id must be a string even where the grouping member is fine. An empty member is refused
    // like a missing one, and a row that is an array is reported as lacking the member.
    for (const auto& c : std::vector<Case>{
             {{json{{"id", "a"}}}, "device_id", "cloud sync item missing device_id"},
             {{json{{"id", 5}, {"device_id", "d"}}}, "device_id", "cloud sync item id must be string"},
             {{json{{"id", "a"}, {"name", ""}}}, "name", "cloud sync item name is empty"},
             {{json::array({"id", "a"})}, "name", "cloud sync item missing name"},
         }) {
        try {
            service_base_sync::keep_referenced(c.rows, c.member, {"a"});
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // No trimming: blanks are a value.
    EXPECT_EQ(service_base_sync::object_string(json{{"name", "  "}}, "name"), "  ");
}

TEST(DuplicateExistingId, only_the_row_exists_business_error) {
    // The error code decides, not the text: 40093 yields the id it carries, while 40001 and a
    // plain Error with the same text yield nothing.
    EXPECT_EQ(service_base_sync::duplicate_existing_id(BizError(40093, "k2").to_error()), "k2");
    EXPECT_FALSE(service_base_sync::duplicate_existing_id(BizError(40001, "k2").to_error()));
    EXPECT_FALSE(service_base_sync::duplicate_existing_id(Error("k2")));
    // Found through a context layer too.
    EXPECT_EQ(service_base_sync::duplicate_existing_id(BizError(40093, "k3").to_error().context("insert")), "k3");
}

}  // namespace
}  // namespace velmora::test
