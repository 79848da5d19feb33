// Answers assembled from the rows' kept JSON text: the same bytes as writing
// every row afresh, and every write visible in the very next read.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api_fixture.hpp"
#include "base/dao/dao_command_rule.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_snippet.hpp"
#include "platform/service/service_device.hpp"

namespace velmora::test {
namespace row_text_routes_test {

using nlohmann::json;

// Compares what the server answers over HTTP with a reference built straight from a DAO's cache,
// so a stale or differently escaped row text shows up as a byte difference.
class RowTextRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<DeviceDao>();
        started<SnippetDao>();
        started<CommandRuleDao>();
        ready();
    }

    // The answer `select_all` must give: every row of the DAO's cache written
    // afresh from a plain copy, in the cache's own order.
    template <class Dao>
    std::string fresh_select_all(bool without_local = false) {
        using Model = typename Dao::Model;
        std::vector<Model> rows;
        for (auto& row : run(app.require<Dao>()->find_all())) {
            // A plain copy leaves behind whatever the cached row keeps besides its model, so the
            // reference cannot reuse a kept text.
            Model copy = row.get();
            // The device list leaves out the local device, id "000000", so its reference must too;
            // select by id still returns that row.
            if (without_local && copy.id == "000000") continue;
            rows.push_back(std::move(copy));
        }
        return ResultModel<std::vector<Model>>::ok(std::move(rows)).to_json();
    }

    // The profile mixes a non-ASCII letter, quotes, a backslash and a control character, so a kept
    // text that escapes differently from a fresh one fails the comparison.
    static json device(const std::string& id, const std::string& name) {
        return {{"id", id}, {"name", name}, {"host", "10.0.0.1"}, {"type", 1}, {"os_type", 0},
                {"profile", "é \"quoted\" \\ \u0001"}, {"updated_at", 1}};
    }
};

TEST_F(RowTextRoutes, answers_keep_their_bytes_for_every_table_before_and_after_writes) {
    envelope("POST", "/device/insert_batch", json::array({device("d1", "one"), device("d2", "two")}).dump());
    envelope("POST", "/snippet/insert",
             json{{"id", ""}, {"name", "s"}, {"command", "ls -l\n\t\"x\""}, {"sort", 1}}.dump());
    envelope("POST", "/command_rule/insert",
             json{{"pattern", "rm *"}, {"decision", 1}, {"device_id", "d1"}, {"created_at", 5}, {"justification", "ü"}}
                 .dump());

    struct Case {
        std::string table;
        // A function rather than a string, because the reference must be rebuilt from the cache as
        // it stands at each comparison.
        std::function<std::string()> fresh;
    };
    std::vector<Case> cases = {
        {"device", [&] { return fresh_select_all<DeviceDao>(true); }},
        {"snippet", [&] { return fresh_select_all<SnippetDao>(); }},
        {"command_rule", [&] { return fresh_select_all<CommandRuleDao>(); }},
    };
    // Round 0 compares the rows as inserted, round 1 after d1 was renamed and d2 deleted. The
    // writes at the end of round 1 repeat the same ones, and their replies are not checked.
    for (int round = 0; round < 2; ++round) {
        for (auto& c : cases) {
            // Twice: the first read keeps the texts, the second uses them.
            EXPECT_EQ(call("GET", "/" + c.table + "/select_all").body, c.fresh()) << c.table;
            EXPECT_EQ(call("GET", "/" + c.table + "/select_all").body, c.fresh()) << c.table;
        }
        envelope("POST", "/device/update", device("d1", "renamed").dump());
        envelope("DELETE", "/device/delete/d2");
    }
    EXPECT_EQ(envelope("GET", "/device/select/d1")["data"]["name"], "renamed");
}

TEST_F(RowTextRoutes, a_change_made_in_place_shows_in_the_next_read) {
    // Services change some rows in place through the row's write guard.
    auto local = app.require<DeviceService>()->select_local_device();
    // Reads the row once before the change, so that a text kept from this read would be caught by
    // the read after it.
    EXPECT_EQ(envelope("GET", "/device/select/000000")["data"]["id"], "000000");
    {
        // The inner block ends the guard before the next request reads the same row.
        auto w = local.write();
        w->profile = "changed in place";
    }
    EXPECT_EQ(envelope("GET", "/device/select/000000")["data"]["profile"], "changed in place");
}

// Each writer updates a row of its own and reads it back both alone and in the list, while three
// readers keep fetching the whole list. No rows are added or removed meanwhile, so the list length
// is fixed.
TEST_F(RowTextRoutes, each_write_is_seen_by_the_next_read_under_concurrent_writers_and_readers) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 40;
    json batch = json::array();
    for (int w = 0; w < kWriters; ++w) batch.push_back(device("w" + std::to_string(w), "v0"));
    // These rows are never updated, so the list mixes unchanged rows with changing ones: 4 + 50 =
    // 54 in all.
    for (int i = 0; i < 50; ++i) batch.push_back(device("other" + std::to_string(i), "still"));
    envelope("POST", "/device/insert_batch", batch.dump());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::mutex first_mutex;
    std::string first;
    // Callable from any of the threads: it counts every failure but keeps only the first message,
    // which the main thread reports after the joins.
    auto fail = [&](std::string what) {
        std::lock_guard lock(first_mutex);
        if (failures++ == 0) first = std::move(what);
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto reply = call("GET", "/device/select_all");
                // With exceptions off, malformed JSON gives a discarded value instead of throwing,
                // which would end the process from inside a thread.
                auto body = json::parse(reply.body, nullptr, false);
                if (reply.status != 200 || body.is_discarded() || body["data"].size() != kWriters + 50) {
                    fail("select_all: " + reply.body.substr(0, 200));
                }
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // No other thread writes this id, so once the update of round i has answered, both
            // reads must show exactly "v" plus i; an older name means a stale text.
            auto id = "w" + std::to_string(w);
            for (int i = 1; i <= kRounds; ++i) {
                auto name = "v" + std::to_string(i);
                auto updated = envelope("POST", "/device/update", device(id, name).dump());
                if (updated["code"] != 200) fail("update: " + updated.dump());
                auto one = envelope("GET", "/device/select/" + id);
                if (one["data"]["name"] != name) fail("select " + name + ": " + one.dump());
                // Stays false when the row is missing from the list as well as when it carries an
                // old name.
                bool seen = false;
                auto all = envelope("GET", "/device/select_all");
                for (auto& d : all["data"]) {
                    if (d["id"] == id) seen = d["name"] == name;
                }
                if (!seen) fail("select_all misses " + id + " " + name + ": " + all.dump().substr(0, 300));
            }
        });
    }
    // Writers are joined before the flag is set, so the readers overlap with all the writes;
    // joining the readers first would hang, as they loop until done.
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0) << first;
    // With all threads stopped, the list must again match a fresh writing byte for byte, each
    // writer's row now at "v40".
    EXPECT_EQ(call("GET", "/device/select_all").body, fresh_select_all<DeviceDao>(true));
}

}  // namespace
}  // namespace velmora::test
