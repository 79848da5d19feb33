// Indicator discovery jobs on the running server over a real app.db: the
// status a run reports, its candidates, and deleting jobs with their
// candidates and chats, with the events every socket receives.
#include "app/ai_data_fixture.hpp"

#include "ai/service/service_job_discover.hpp"
#include "base/dao/dao_job_discover.hpp"
#include "base/dao/dao_job_discover_item.hpp"
#include "core/time_util.hpp"
#include "platform/desktop/linux_shell.hpp"

namespace velmora::test {
namespace job_discover_service_test {

using Job = entity::job_discover::Model;
using Candidate = entity::job_discover_item::Model;

// Drives JobDiscoverService inside the fixture's app and checks each call from up to three sides:
// rows counted by an SQL condition, the list the service returns, and the type 92 events a socket
// client receives. Jobs are seeded through the DAO, while candidates go in through the service.
// Tests that count events connect their client after the seeding, so the counted events belong to
// the calls under test. Those tests need the npm socket client and are skipped where it is not
// installed.
class Discovery : public AiDataApi {
protected:
    void SetUp() override {
        AiDataApi::SetUp();
        started<JobDiscoverDao>();
        started<JobDiscoverItemDao>();
        // Accepting saves indicators, whose service reaches the desktop shell for alert notices.
        if (!app.get<DesktopShell>()) {
            // Added only when the lookup finds no shell, so one that is already registered stays
            // in place.
            app.add<DesktopShell>(std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-test", "velmora", "0.1.0"},
                                                               std::vector<std::string>{"velmora"}));
        }
    }
    std::shared_ptr<JobDiscoverService> service() { return app.require<JobDiscoverService>(); }
    // Writes the row through the DAO, past the service. Summary and error are filled in advance so
    // that a later update shows which of them it keeps and which it clears; ended_at is left
    // unset.
    void job(const std::string& id, const std::string& chat, std::int16_t status = 2) {
        Job j;
        j.id = id;
        j.status = status;
        j.chat_id = chat;
        j.timestamp = 1;
        j.job_device_id = "jd1";
        j.summary = "kept";
        j.error = "old failure";
        run(dao<JobDiscoverDao>()->insert(j));
    }
    // Gives the id and the status values that must not survive: add_candidates is expected to
    // replace "ignored" with a 21-character id and status 7 with 1.
    static Candidate candidate(const std::string& discover_id, const std::string& name) {
        Candidate i;
        i.id = "ignored";
        i.name = name;
        i.status = 7;
        i.protocol = 1;
        i.arg = nlohmann::json{{"cmd", "df -h"}};
        i.discover_id = discover_id;
        i.job_device_id = "jd1";
        return i;
    }
};

TEST_F(Discovery, TheStatusKeepsTheSummaryUnlessGivenClearsTheErrorAndEndsPastRunning) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    job("j1", "cj1", 1);
    auto c = client();
    // The job is found by its chat id, while the event carries the job's own id. The two empty
    // options differ: no summary keeps the stored one, but no error writes NULL over "old
    // failure".
    run(service()->update_status("cj1", 2, std::nullopt, std::nullopt));
    ASSERT_TRUE(c->wait_msg(92, "j1"));
    EXPECT_EQ(count("job_discover", "id = 'j1' AND status = 2 AND summary = 'kept' AND error IS NULL AND ended_at IS NULL"),
              "1");
    // Read before the update, so an ended_at at or after it can only have been written by that
    // update. Status 2 above left the column NULL.
    const auto before = time_util::now_millis();
    run(service()->update_status("cj1", 4, std::nullopt, std::string("probe failed")));
    EXPECT_EQ(count("job_discover", "id = 'j1' AND status = 4 AND summary = 'kept' AND error = 'probe failed' AND "
                                    "ended_at >= " + std::to_string(before)),
              "1");
    // Status 3 follows 4 here to show that the "probe failed" just stored is cleared again when an
    // update brings no error.
    run(service()->update_status("cj1", 3, std::string("three found"), std::nullopt));
    EXPECT_EQ(count("job_discover", "id = 'j1' AND status = 3 AND summary = 'three found' AND error IS NULL"), "1");
    run(service()->update_status("no-such-chat", 3, std::string("x"), std::nullopt));
    // Four updates ran, but the last named an unknown chat, so three events are due.
    ASSERT_TRUE(eventually([&] { return events(*c, {92}).size() == 3; }));
    EXPECT_EQ(events(*c, {92}).size(), 3u) << "no job, no event";
}

TEST_F(Discovery, CandidatesGetNewIdsAndWaitForTheUserOldestFirst) {
    job("j1", "cj1");
    // The returned count spans jobs: two candidates for j1 and one for j2 make 3. No job row
    // exists for j2, and its candidate is stored all the same.
    EXPECT_EQ(run(service()->add_candidates({candidate("j1", "disk"), candidate("j1", "load"), candidate("j2", "x")})),
              3u);
    auto items = service()->list_items("j1");
    // The three came in one call, so the listing must keep their order within a batch as well as
    // leave out j2's.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "disk");
    EXPECT_EQ(items[1].name, "load");
    for (const auto& i : items) {
        EXPECT_EQ(i.status, 1);
        EXPECT_EQ(i.id.size(), 21u);
        EXPECT_GT(i.timestamp, 0);
    }
    EXPECT_EQ(count("job_discover_item", "status = 1"), "3");
}

TEST_F(Discovery, DeletingJobsTakesTheirCandidatesAndChatsAndTellsEverySocketPerJob) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    // Each job gets a chat of its own, so deleting a job must take exactly one ai_chat row with
    // it. The third set is the control that has to survive.
    chat_row("cj1", 2, 1);
    chat_row("cj2", 2, 2);
    chat_row("cj3", 2, 3);
    job("j1", "cj1");
    job("j2", "cj2", 3);
    job("j3", "cj3");
    run(service()->add_candidates({candidate("j1", "a"), candidate("j2", "b"), candidate("j3", "c")}));
    auto c = client();
    // The unknown id stands between two real ones to show that it neither stops the batch nor
    // counts: 2 of 3.
    EXPECT_EQ(run(service()->delete_by_ids({"j1", "nope", "j2"})), 2u);
    ASSERT_TRUE(eventually([&] { return events(*c, {92}).size() == 2; }));
    // The events must come in the order of the requested ids, with none for "nope".
    std::vector<std::pair<int, std::string>> expected = {{92, "j1"}, {92, "j2"}};
    EXPECT_EQ(events(*c, {92}), expected);
    // A total of 1 together with a match on j3 or cj3 shows both that the other rows went and that
    // the right one stayed.
    EXPECT_EQ(count("job_discover"), "1");
    EXPECT_EQ(count("job_discover_item"), "1");
    EXPECT_EQ(count("job_discover_item", "discover_id = 'j3'"), "1");
    EXPECT_EQ(count("ai_chat"), "1");
    EXPECT_EQ(count("ai_chat", "id = 'cj3'"), "1");
    EXPECT_EQ(run(service()->delete_by_ids({"nope"})), 0u);
    EXPECT_TRUE(service()->list_items("j1").empty());
}

}  // namespace
}  // namespace velmora::test
