// DAOs of the assistant's and the monitor's tables: caching, the chat_id
// indexes, the link look-ups, and rows that do not decode.
#include <gmock/gmock.h>

#include "base/dao/dao_ai_chat_item.hpp"
#include "base/dao/dao_ai_plan_run.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_job_device_2_indicator.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "db_fixture.hpp"

namespace velmora::test {
namespace ai_dao_test {

using ::testing::HasSubstr;

// Opens the database before each test. started<>() hands out a DAO that is already started, while
// dao<>() leaves start() to the test, for checks on the state before it or on its failure.
class AiDao : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
    }
};

TEST_F(AiDao, uncached_tables_read_the_database_every_time) {
    auto items = started<AiChatItemDao>();
    auto runs = started<AiPlanRunDao>();
    EXPECT_FALSE(items->cache_all());
    EXPECT_EQ(runs->name(), "AiPlanRunDao");
    RawDb raw(file);
    // Written past the DAOs after both have started, so a look-up that finds these rows must have
    // gone to the database.
    raw.exec(R"(INSERT INTO ai_chat_item VALUES ('i1', 76, 'c1', 5, '{"status":"ok"}', NULL))");
    raw.exec("INSERT INTO ai_plan_run VALUES ('r1', 't1', 'c1', 1, 5, 0, NULL, NULL)");
    auto item = run(items->find_by_id("i1"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->get().context["status"], "ok");
    EXPECT_FALSE(item->get().pid);
    EXPECT_EQ(run(runs->find_all()).size(), 1u);
    // Reading has not filled the maps either: they stay empty after a successful find_by_id and
    // find_all.
    EXPECT_EQ(items->cache_map().size(), 0u);
    EXPECT_EQ(runs->cache_map().size(), 0u);
}

// Rows written with their context as text keep that text as it is; a row
// that fails leaves its neighbours of the same write in.
TEST_F(AiDao, item_rows_with_context_text_keep_the_text_and_fail_one_by_one) {
    auto items = started<AiChatItemDao>();
    RawDb raw(file);
    // Occupies the id that the second row of the batch will use, so that row fails in the middle
    // of the write.
    raw.exec(R"(INSERT INTO ai_chat_item VALUES ('taken', 65, 'c0', 1, '{"old":1}', NULL))");
    auto row = [](std::string id, std::optional<std::string> pid) {
        entity::ai_chat_item::Model m;
        m.id = std::move(id);
        m.type = 71;
        m.chat_id = "c1";
        m.timestamp = 7;
        m.pid = std::move(pid);
        // Differs from the text given beside the model, so the stored column shows which of the
        // two was written.
        m.context = {{"ignored", true}};
        return m;
    };
    std::vector<AiChatItemDao::TextRow> rows;
    rows.push_back({row("a", std::nullopt), R"({"delta":"x\ny","reqId":"r"})"});
    rows.push_back({row("taken", std::nullopt), R"({"delta":"new"})"});
    rows.push_back({row("c", std::string("p1")), R"({"delta":"\u00e9","reqId":"r"})"});
    // The result has one entry per row in the order given, and an empty entry means the row went
    // in. A clash is reported there instead of failing the whole call.
    const auto errors = run(items->insert_texts(std::move(rows))).errors;
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_FALSE(errors[0]);
    ASSERT_TRUE(errors[1]);
    EXPECT_THAT(*errors[1], HasSubstr("UNIQUE constraint failed"));
    EXPECT_FALSE(errors[2]);
    EXPECT_EQ(raw.column("SELECT id || ' ' || type || ' ' || chat_id || ' ' || timestamp || ' ' || "
                         "coalesce(pid, '-') || ' ' || context FROM ai_chat_item ORDER BY id"),
              (std::vector<std::string>{R"(a 71 c1 7 - {"delta":"x\ny","reqId":"r"})",
                                        R"(c 71 c1 7 p1 {"delta":"\u00e9","reqId":"r"})",
                                        R"(taken 65 c0 1 - {"old":1})"}));
    auto read = run(items->find_by_id("a"));
    ASSERT_TRUE(read);
    // Reading through the DAO does parse the text, so the escaped \n comes back as a real line
    // break.
    EXPECT_EQ(read->get().context["delta"], "x\ny");
    EXPECT_TRUE(run(items->insert_texts({})).errors.empty());
}

TEST_F(AiDao, rows_that_do_not_decode_fail_the_read_and_stay_as_stored) {
    auto items = started<AiChatItemDao>();
    RawDb raw(file);
    raw.exec("INSERT INTO ai_chat_item VALUES ('bad', 76, 'c1', 5, '{not json', NULL)");
    EXPECT_THAT(error_of(items->find_by_id("bad")),
                HasSubstr("error occurred while decoding column \"context\" of table \"ai_chat_item\": invalid JSON text"));
    // The failed read must neither repair nor clear the stored text.
    EXPECT_EQ(raw.one("SELECT context FROM ai_chat_item"), "{not json");

    {
        // This first start succeeds because the table does not hold the bad row yet.
        auto indicators = started<JobIndicatorDao>();
    }
    raw.exec("INSERT INTO job_indicator VALUES ('i1', 'cpu', 70000, 1, 1, 'null', 0, 2, '', 0, 0, 0, 1, '', '', 1, NULL, "
             "NULL, NULL)");
    // A new registry with the same factory gives a DAO that has not been started. Its start()
    // reads the rows and meets 70000, above the largest 16-bit value of 32767, so the start itself
    // fails instead of cutting the number short.
    app = AppRegistry{};
    app.add(factory);
    auto indicators = dao<JobIndicatorDao>();
    EXPECT_THAT(error_of(indicators->start()), HasSubstr("70000 out of range for i16"));
    EXPECT_EQ(raw.one("SELECT sort FROM job_indicator"), "70000");
}

TEST_F(AiDao, provider_fields_from_the_account_list_are_never_stored) {
    auto providers = started<AiProvideDao>();
    entity::ai_provide::Model row;
    row.url = "https://api.example";
    row.model = "m";
    row.key = "sk-secret";
    row.source = 1;
    row.kind = 2;
    row.hidden = true;
    row.params = nlohmann::json{{"id", "x"}};
    row.thinking_levels = nlohmann::json::object();
    row.input_billing_rate = 0.5;
    // The model returned by insert() already shows what was kept: the key in clear, and source,
    // kind, hidden and the optional fields back at their defaults although all of them were set
    // above.
    auto stored = run(providers->insert(row)).get();
    EXPECT_EQ(stored.key, "sk-secret");
    EXPECT_EQ(stored.source, 0);
    EXPECT_EQ(stored.kind, 0);
    EXPECT_FALSE(stored.hidden);
    EXPECT_FALSE(stored.params);
    EXPECT_FALSE(stored.input_billing_rate);
    EXPECT_FALSE(stored.thinking_levels);
    // The column holds the encrypted form, marked by its prefix, while callers of the DAO see the
    // clear key.
    EXPECT_THAT(RawDb(file).one("SELECT key FROM ai_provide"), ::testing::StartsWith("enc1:"));

    // A key written in clear before encryption reads as it is.
    RawDb(file).exec("INSERT INTO ai_provide VALUES ('old', 'u', 'm', 'plain-key', 0, NULL, 0)");
    // The old row was added behind the DAO's back, so the table is loaded again before the
    // look-up.
    run(providers->load());
    EXPECT_EQ(run(providers->find_by_id("old"))->get().key, "plain-key");
}

TEST_F(AiDao, link_look_ups) {
    // Not started on purpose: a look-up before start() has to answer false and not fail.
    auto links = dao<JobDevice2IndicatorDao>();
    EXPECT_FALSE(links->exists_by_job_indicator_id("i1")) << "before the start";
    run(links->start());
    EXPECT_FALSE(links->exists_by_job_indicator_id("i1")) << "empty table";
    auto link = [](std::string id, std::string device, std::string indicator) {
        entity::job_device_2_indicator::Model l;
        l.id = std::move(id);
        l.interval_secs = 60;
        l.job_device_id = std::move(device);
        l.job_indicator_id = std::move(indicator);
        return l;
    };
    // Device d1 links to i1, d2 to i1 and i2, and d3 to i3, so i1 is shared by two devices.
    run(links->insert_batch({link("l1", "d1", "i1"), link("l2", "d2", "i1"), link("l3", "d2", "i2"), link("l4", "d3", "i3")}));
    EXPECT_TRUE(links->exists_by_job_indicator_id("i1"));
    // Ids are compared with regard to case.
    EXPECT_FALSE(links->exists_by_job_indicator_id("I1"));
    EXPECT_TRUE(links->list_indicator_ids_by_job_device_ids({}).empty());
    // The result has one entry per link, not per indicator: i1 appears twice because d1 and d2
    // both link to it.
    EXPECT_THAT(links->list_indicator_ids_by_job_device_ids({"d1", "d2"}), ::testing::UnorderedElementsAre("i1", "i1", "i2"));
    // A device id given twice does not double its links.
    EXPECT_THAT(links->list_indicator_ids_by_job_device_ids({"d3", "d3"}), ::testing::ElementsAre("i3"));

    // The indicator carried beside a link is never stored.
    auto with_indicator = link("l5", "d4", "i4");
    with_indicator.job_indicator.emplace();
    with_indicator.job_indicator->name = "cpu";
    EXPECT_FALSE(run(links->insert(with_indicator)).get().job_indicator);
}

TEST_F(AiDao, alert_sample_round_trips_through_the_table) {
    auto alerts = started<JobIndicatorAlertDao>();
    entity::job_indicator_alert::Model alert;
    alert.status = 1;
    alert.job_device_id = "d";
    alert.job_indicator_id = "i";
    // Two fields are left without a value, so the round trip also covers absent values.
    entity::job_indicator_alert::JobIndicatorValue sample{"v1", false, 9, std::nullopt, std::nullopt, "d", "i"};
    entity::job_indicator_alert::set_job_indicator_value(alert, sample);
    // The model was given no id, so the one to look up is taken from the row that insert()
    // returns.
    auto id = run(alerts->insert(alert)).get().id;

    // A fresh registry and DAO share no cache with the first, so the sample has to come back from
    // the table.
    app = AppRegistry{};
    app.add(factory);
    auto reloaded = started<JobIndicatorAlertDao>();
    auto row = run(reloaded->find_by_id(id));
    ASSERT_TRUE(row);
    EXPECT_EQ(entity::job_indicator_alert::get_job_indicator_value(row->get()), sample);
    EXPECT_FALSE(row->get().job_indicator);
}

}  // namespace
}  // namespace velmora::test
