/*
 * Checks how the bodies of settings requests are decoded and written into the single settings row.
 * Most tests go through one helper, which decodes a JSON body, applies it to a copy of a row and
 * returns that copy, so a test can compare the columns a request writes with those it must leave
 * alone. The last test stops at decoding and compares the exact error texts. Out-of-range numbers
 * are mostly corrected on saving instead of being refused, while an unknown model role is an
 * error.
 */
#include <gtest/gtest.h>

#include "core/api/req_config.hpp"
#include "core/entity/config_ops.hpp"
#include "core/api/decode_error.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora {
namespace test_settings_records {

using entity::config::Model;

// The row is taken by value, so several saves can start from the same row without seeing each
// other's changes. Without a row argument the save starts from a fresh initial row.
template <class Req>
Model saved(std::string_view body, Model row = entity::config::initial(std::nullopt)) {
    apply_save(json::from_text<Req>(body), row);
    return row;
}

using test::decode_error;

TEST(SettingsSave, numbers_are_brought_into_their_ranges) {
    struct Case {
        std::string body;
        // Picks the one column to compare and widens it to 64 bits, so columns of different
        // integer widths share one table.
        std::function<std::int64_t(const Model&)> column;
        std::int64_t stored;
    };
    auto cpu = [](const Model& m) { return m.shell_cpu_percent; };
    auto lang = [](const Model& m) { return m.system_language; };
    auto count = [](const Model& m) { return m.suggest_count; };
    auto close = [](const Model& m) { return m.close_action; };
    auto timeout = [](const Model& m) { return m.job_exec_timeout_secs; };
    auto workers = [](const Model& m) { return m.job_worker_parallelism; };
    auto cache = [](const Model& m) { return m.job_indicator_value_cache_size; };
    auto pool = [](const Model& m) { return m.job_ssh_pool_max_size; };
    auto idle = [](const Model& m) { return m.job_ssh_pool_idle_secs; };
    auto discover = [](const Model& m) { return m.job_discover_parallelism; };
    // Both keys are in each body, so a case that looks at one column gives the other a harmless
    // value, such as language 1 or 50 percent.
    auto system = [](std::int64_t l, std::int64_t c) {
        return R"({"systemLanguage":)" + std::to_string(l) + R"(,"shellCpuPercent":)" + std::to_string(c) + "}";
    };
    auto collect = [](std::int64_t t, std::int64_t w, std::int64_t c) {
        return R"({"execTimeoutSecs":)" + std::to_string(t) + R"(,"workerParallelism":)" + std::to_string(w) +
               R"(,"indicatorValueCacheSize":)" + std::to_string(c) + "}";
    };
    // CPU percent is clamped to 10..100, so 5 becomes 10 and 150 becomes 100. The language is not
    // clamped: 12 falls back to 1, not to the nearest code 11, and -1 does the same.
    const Case sys[] = {
        {system(1, 5), cpu, 10},    {system(1, 150), cpu, 100}, {system(1, 50), cpu, 50},
        {system(12, 50), lang, 1},  {system(-1, 50), lang, 1},  {system(11, 50), lang, 11},
    };
    for (const auto& c : sys) EXPECT_EQ(c.column(saved<ReqSaveSystem>(c.body)), c.stored) << c.body;
    // Each range is probed below and above. The collect bodies exceed three ranges at once, and
    // each of their cases reads a different column: a timeout of 1 is stored as 5 and 1000 as 300,
    // workers 0 as 1 and 500 as 200, cache 3 as 12 and 1000 as 500.
    const Case others[] = {
        {R"({"enabled":true,"count":0})", count, 1},
        {R"({"enabled":true,"count":11})", count, 10},
        {R"({"closeAction":-3})", close, 0},
        {R"({"closeAction":9})", close, 2},
        {collect(1, 0, 3), timeout, 5},
        {collect(1000, 500, 1000), timeout, 300},
        {collect(1, 0, 3), workers, 1},
        {collect(1000, 500, 1000), workers, 200},
        {collect(1, 0, 3), cache, 12},
        {collect(1000, 500, 1000), cache, 500},
        {R"({"maxSize":0,"idleSecs":1})", pool, 1},
        {R"({"maxSize":250,"idleSecs":3600})", pool, 100},
        {R"({"maxSize":0,"idleSecs":1})", idle, 5},
        {R"({"maxSize":250,"idleSecs":3600})", idle, 600},
        {R"({"parallelism":20})", discover, 10},
        {R"({"parallelism":0})", discover, 1},
    };
    // The request type is a compile-time argument, so it is chosen here by searching the body for
    // a telling key. A body that matches none is decoded as ReqSaveJobDiscover; a case for another
    // request type needs its own branch before that last return.
    const std::function<Model(const std::string&)> apply_by_key = [](const std::string& body) {
        if (body.find("count") != std::string::npos) return saved<ReqSaveSuggest>(body);
        if (body.find("closeAction") != std::string::npos) return saved<ReqSaveCloseAction>(body);
        if (body.find("execTimeoutSecs") != std::string::npos) return saved<ReqSaveJobCollect>(body);
        if (body.find("maxSize") != std::string::npos) return saved<ReqSaveJobSshPool>(body);
        return saved<ReqSaveJobDiscover>(body);
    };
    for (const auto& c : others) EXPECT_EQ(c.column(apply_by_key(c.body)), c.stored) << c.body;
}

TEST(SettingsSave, optional_texts_are_trimmed_and_blank_clears) {
    // The row starts with old values so that clearing a column can be told from never having set
    // it.
    Model row = entity::config::initial(std::nullopt);
    row.notify_email = "old@x";
    row.notify_webhook_url = "https://old";
    row.close_action = 2;
    auto notify = saved<ReqSaveNotify>(
        R"({"email":"  a@b.c \u3000","enabled":true,"trayEnabled":false,"webhookEnabled":true,"webhookKind":9,)"
        R"("webhookExtra":"  "})",
        row);
    EXPECT_EQ(notify.notify_email, "a@b.c");
    EXPECT_EQ(notify.notify_webhook_url, std::nullopt);
    EXPECT_EQ(notify.notify_webhook_extra, std::nullopt);
    // The kind is stored as sent, with no range applied.
    EXPECT_EQ(notify.notify_webhook_kind, 9);
    EXPECT_TRUE(notify.notify_enabled && notify.notify_webhook_enabled && !notify.notify_tray_enabled);
    EXPECT_EQ(notify.close_action, 2);  // another group: untouched

    EXPECT_EQ(saved<ReqSaveJobAlert>(R"({"aiProvideId":null})", row).job_alert_ai_provide_id, std::nullopt);
    EXPECT_EQ(saved<ReqSaveAuditPolicy>(R"({"auditPolicy":" be careful "})").audit_policy, "be careful");
    auto index = saved<ReqSaveCodeIndex>(R"({"ignore":"\tbuild/\n","includeTests":true})");
    EXPECT_EQ(index.index_ignore, "build/");
    EXPECT_TRUE(index.index_include_tests);
}

TEST(SettingsSave, role_model_writes_only_its_role) {
    Model row = entity::config::initial(std::nullopt);
    // A value in another role's column, to show that the vision save below ignores its own dim of
    // 5.
    row.embedding_local_dim = 768;
    // Role 0 writes the vision columns, 1 image generation, 2 embedding and 3 the assistant. The
    // provider id is trimmed and lands in the local column.
    auto vision = saved<ReqSaveRoleModel>(R"({"role":0,"useCloud":false,"dim":5,"aiProvideId":" p1 "})", row);
    EXPECT_FALSE(vision.vision_use_cloud);
    EXPECT_EQ(vision.vision_local_ai_provide_id, "p1");
    EXPECT_EQ(vision.embedding_local_dim, 768);
    EXPECT_TRUE(vision.assist_use_cloud);
    auto embed = saved<ReqSaveRoleModel>(R"({"role":2,"useCloud":true,"dim":0})", row);
    // A dim of 0 clears the stored 768 instead of being saved as zero.
    EXPECT_EQ(embed.embedding_local_dim, std::nullopt);
    EXPECT_EQ(saved<ReqSaveRoleModel>(R"({"role":2,"useCloud":true,"dim":1024})", row).embedding_local_dim, 1024);
    EXPECT_FALSE(saved<ReqSaveRoleModel>(R"({"role":3,"useCloud":false})", row).assist_use_cloud);
    EXPECT_FALSE(saved<ReqSaveRoleModel>(R"({"role":1,"useCloud":false})", row).image_gen_use_cloud);
    for (auto role : {4, -1}) {
        ReqSaveRoleModel bad{static_cast<std::int16_t>(role), true, {}, {}};
        try {
            check_role(bad);
            // Reached only if check_role accepts the role; the failure is non-fatal, so the other
            // role is still tried.
            ADD_FAILURE() << role;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "unknown model role: " + std::to_string(role));
        }
    }
}

TEST(SettingsSave, bodies_decode_by_the_shared_rules) {
    EXPECT_EQ(decode_error<ReqSaveNotify>(R"({"enabled":true,"trayEnabled":true,"webhookEnabled":true})"),
              "missing field `webhookKind`");
    // Both enabled and trayEnabled are missing, and the error names the first in field order.
    EXPECT_EQ(decode_error<ReqSaveNotify>(R"({"webhookEnabled":true,"webhookKind":1})"), "missing field `enabled`");
    // An array is matched by position. The first field is the optional email, so true is refused
    // there although it would fit the second field.
    EXPECT_EQ(decode_error<ReqSaveNotify>("[true, true, true, 1]"), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(decode_error<ReqSaveNotify>(R"([null,true,true,true,1])"), "ok");  // trailing optionals left off
    // Two elements stop short of the required fields, and the message quotes the full count of 7,
    // optionals included.
    EXPECT_EQ(decode_error<ReqSaveNotify>("[null,true]"),
              "invalid length 2, expected struct ReqSaveNotify with 7 elements");
    EXPECT_EQ(decode_error<ReqSaveCloseAction>("[]"),
              "invalid length 0, expected struct ReqSaveCloseAction with 1 element");
    EXPECT_EQ(decode_error<ReqSaveCloseAction>("7"), "invalid type: integer `7`, expected struct ReqSaveCloseAction");
    EXPECT_EQ(decode_error<ReqSaveSuggest>(R"({"enabled":true,"count":3,"count":4})"), "duplicate field `count`");
    EXPECT_EQ(decode_error<ReqSaveSuggest>(R"({"enabled":true,"count":"3"})"),
              "invalid type: string \"3\", expected i16");
    // Keys are case-sensitive: "Count" is an unknown key, skipped with its nested value, and not a
    // duplicate of count.
    EXPECT_EQ(decode_error<ReqSaveSuggest>(R"({"enabled":true,"count":3,"Count":{"x":[]}})"), "ok");
}

}  // namespace
}  // namespace velmora
