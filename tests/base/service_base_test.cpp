/*
 * Runs the generic service against a started database to show that it hands work to its DAO and
 * adds nothing of its own. A probe subclass counts the requests for the DAO and can refuse them,
 * which reveals when and how often an operation asks. Service calls return tasks that do their
 * work only once run drives them. Several tests also query the database file through RawDb, so a
 * cached row cannot hide what was really stored.
 */
#include <gmock/gmock.h>

#include <atomic>

#include "base/dao/dao_session_record.hpp"
#include "base/dao/dao_snippet.hpp"
#include "base/service/service_base.hpp"
#include "db_fixture.hpp"

namespace velmora::test {
namespace service_base_test {

// A service that counts how often it hands out its DAO, and can refuse to.
template <class D>
class ProbeService : public BaseService<D> {
public:
    using BaseService<D>::BaseService;
    // Counts before it refuses, so refused requests show up in the count as well. The counter is
    // mutable because this method is const.
    typename BaseService<D>::DaoHandle get_dao() const override {
        ++get_dao_calls;
        if (refuse) throw Error("dao unavailable");
        return BaseService<D>::get_dao();
    }
    mutable std::atomic<int> get_dao_calls{0};
    bool refuse = false;
};

using Snippet = entity::snippet::Model;

// Members not set here are value-initialised. An empty id is meaningful: an insert then generates
// one.
Snippet snippet(std::string id, std::string name) {
    Snippet s{};
    s.id = std::move(id);
    s.name = std::move(name);
    s.command = "uptime";
    return s;
}

class ServiceBaseTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        service = std::make_shared<ProbeService<SnippetDao>>(started<SnippetDao>());
    }
    std::shared_ptr<ProbeService<SnippetDao>> service;
};

TEST_F(ServiceBaseTest, reads_and_writes_share_the_cached_handle) {
    EXPECT_TRUE(run(service->find_all()).empty());

    auto stored = run(service->insert(snippet("", "first")));
    // Copied out of the handle, so the later update cannot change the id under test. The row went
    // in without an id, so these 21 characters were generated.
    const std::string id = stored.read()->id;
    EXPECT_EQ(id.size(), 21u);

    auto found = run(service->find_by_id(id));
    ASSERT_TRUE(found);
    // same() asks whether two handles share one cached row, not whether their contents are equal.
    EXPECT_TRUE(found->same(stored));

    // An update through the service is seen by every holder of the handle.
    auto changed = snippet(id, "renamed");
    auto updated = run(service->update(changed));
    EXPECT_TRUE(updated.same(stored));
    // found was fetched before the update and is not read again, yet shows the new name. The
    // single row below proves that the update did not add another.
    EXPECT_EQ(found->read()->name, "renamed");
    EXPECT_EQ(run(service->find_all()).size(), 1u);
}

TEST_F(ServiceBaseTest, a_missing_row_is_no_error) {
    run(service->insert(snippet("s1", "one")));
    // Ids are compared exactly: " s1" and "s1 " do not find s1. A missing row gives an empty
    // result or a count of 0, never an exception.
    for (std::string id : {"nope", "", " s1", "s1 "}) {
        EXPECT_FALSE(run(service->find_by_id(id))) << '"' << id << '"';
        EXPECT_EQ(run(service->delete_by_id(id)), 0u) << '"' << id << '"';
    }
    EXPECT_EQ(run(service->delete_by_id("s1")), 1u);
    EXPECT_FALSE(run(service->find_by_id("s1")));
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM snippet"), "0");
}

TEST_F(ServiceBaseTest, batch_insert_keeps_order_and_gives_ids) {
    EXPECT_TRUE(run(service->insert_batch({})).empty());

    // Mixes rows with and without an id. Results must line up with the input by position, and a
    // given id must survive.
    std::vector<Snippet> rows{snippet("", "a"), snippet("given", "b"), snippet("", "c")};
    auto stored = run(service->insert_batch(std::move(rows)));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].read()->name, "a");
    EXPECT_EQ(stored[1].read()->id, "given");
    EXPECT_EQ(stored[2].read()->name, "c");
    for (auto& row : stored) {
        auto found = run(service->find_by_id(row.read()->id));
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->same(row));
    }
}

TEST_F(ServiceBaseTest, dao_errors_reach_the_caller_unchanged) {
    try {
        run(service->update(snippet("", "no id")));
        // Reached only if the update returns, since the expected error leaves the block first.
        FAIL() << "update without id stored a row";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "update requires non-empty id");
    }
    run(service->insert(snippet("dup", "one")));
    EXPECT_THROW(run(service->insert(snippet("dup", "two"))), Error);
    // The rejected insert must not have replaced the cached row either, so the name is still the
    // first one.
    EXPECT_EQ(run(service->find_by_id("dup"))->read()->name, "one");
}

TEST_F(ServiceBaseTest, a_refused_dao_is_the_error_of_every_operation) {
    service->refuse = true;
    // Generic because the operations return tasks of different types. The task is created by the
    // caller, outside the try, so a refusal thrown while creating it would not be caught here; it
    // has to surface when the task runs.
    auto expect_refused = [](auto task) {
        try {
            run(std::move(task));
            ADD_FAILURE() << "operation ran without a DAO";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "dao unavailable");
        }
    };
    expect_refused(service->find_by_id("x"));
    expect_refused(service->find_all());
    expect_refused(service->insert(snippet("x", "x")));
    expect_refused(service->insert_batch({snippet("y", "y")}));
    expect_refused(service->update(snippet("x", "x")));
    expect_refused(service->delete_by_id("x"));
    // Six operations, six requests: each asks for the DAO exactly once.
    EXPECT_EQ(service->get_dao_calls, 6);
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM snippet"), "0");
}

TEST_F(ServiceBaseTest, an_operation_never_awaited_does_nothing) {
    {
        // Both tasks are destroyed at the end of this block without having been started.
        auto pending = service->insert(snippet("ghost", "never"));
        auto batch = service->insert_batch({snippet("ghost2", "never")});
    }
    // Must be read before the find below, which asks for the DAO itself.
    EXPECT_EQ(service->get_dao_calls, 0);
    EXPECT_FALSE(run(service->find_by_id("ghost")));
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM snippet"), "0");
}

TEST_F(ServiceBaseTest, uncached_reads_give_fresh_handles) {
    BaseService<SessionRecordDao> records(started<SessionRecordDao>());
    entity::session_record::Model row{};
    row.id = "r1";
    row.protocol = "ssh";
    run(records.insert(row));

    auto a = run(records.find_by_id("r1"));
    auto b = run(records.find_by_id("r1"));
    ASSERT_TRUE(a && b);
    // Two reads of one row give separate handles with equal contents, unlike the snippet handles
    // above, which share a row.
    EXPECT_FALSE(a->same(*b));
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(run(records.find_all()).size(), 1u);
}

}  // namespace
}  // namespace velmora::test
