/*
 * Checks the settings row itself: its initial values, the corrections made at start, the functions
 * that turn stored columns into usable values, and its JSON forms. The resolver tests read a row
 * without saving it, so blanks, zeros and out-of-range numbers in storage are handled at the time
 * of use. The JSON tests separate the text form, which masks the password, from the tree form,
 * which keeps it, and then read rows back through both.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/entity/config_ops.hpp"
#include "core/entity/json_form.hpp"
#include "core/entity/sensitive.hpp"
#include "core/api/decode_error.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora::entity::config {
namespace test_settings_row {

using Opt = std::optional<std::string>;

TEST(SettingsRow, initial_row) {
    // With no shell given, the id column stays empty; the last line of the test passes one.
    Model m = initial(std::nullopt);
    EXPECT_EQ(m.id, "000000");
    EXPECT_EQ(m.local_shell_id, std::nullopt);
    EXPECT_EQ(m.suggest_count, 3);
    EXPECT_EQ(m.system_language, 1);
    EXPECT_TRUE(m.suggest_enabled && m.vision_use_cloud && m.image_gen_use_cloud && m.embedding_use_cloud &&
                m.assist_use_cloud && m.open_here_enabled);
    EXPECT_FALSE(m.index_include_tests || m.redis_enabled || m.notify_enabled || m.notify_tray_enabled ||
                 m.notify_webhook_enabled);
    EXPECT_EQ(m.danger_words, "");
    EXPECT_EQ(m.redis_host, "");
    // Zero here is the stored value, not the one in use: a CPU percent of 0, for example, is
    // resolved to 80 further down.
    EXPECT_EQ(m.job_heartbeat_at + m.job_exec_timeout_secs + m.redis_port + m.close_action + m.shell_cpu_percent, 0);
    EXPECT_EQ(initial("linux.bash").local_shell_id, "linux.bash");
}

TEST(SettingsRow, start_defaults) {
    // One start-up scenario: prepare alters the base row, default_shell and shell_present are
    // passed to the call, changed is its expected return value, and check looks at the row
    // afterwards.
    struct Case {
        const char* name;
        std::function<void(Model&)> prepare;
        Opt default_shell;
        bool shell_present;
        bool changed;
        std::function<void(const Model&)> check;
    };
    // Each case gets a fresh row whose shell is linux.zsh, so a result of linux.bash can only come
    // from the default or from prepare.
    auto base = [] {
        Model m = initial("linux.zsh");
        return m;
    };
    const Case cases[] = {
        {"nothing to correct", [](Model&) {}, "linux.bash", true, false,
         [](const Model& m) { EXPECT_EQ(m.local_shell_id, "linux.zsh"); }},
        {"known shell keeps shell and suggestions", [](Model& m) { m.suggest_enabled = false; }, "linux.bash", true,
         false, [](const Model& m) { EXPECT_FALSE(m.suggest_enabled); }},
        {"unknown shell takes the default, even the same id", [](Model& m) { m.local_shell_id = "linux.bash"; },
         "linux.bash", false, true, [](const Model& m) { EXPECT_EQ(m.local_shell_id, "linux.bash"); }},
        {"unknown shell, no default, suggestions on", [](Model&) {}, std::nullopt, false, false,
         [](const Model& m) { EXPECT_EQ(m.local_shell_id, "linux.zsh"); }},
        {"unknown shell turns suggestions on", [](Model& m) { m.suggest_enabled = false; }, std::nullopt, false, true,
         [](const Model& m) { EXPECT_TRUE(m.suggest_enabled); }},
        {"count 0", [](Model& m) { m.suggest_count = 0; }, {}, true, true,
         [](const Model& m) { EXPECT_EQ(m.suggest_count, 3); }},
        {"count -1", [](Model& m) { m.suggest_count = -1; }, {}, true, true,
         [](const Model& m) { EXPECT_EQ(m.suggest_count, 3); }},
        {"count 11", [](Model& m) { m.suggest_count = 11; }, {}, true, true,
         [](const Model& m) { EXPECT_EQ(m.suggest_count, 3); }},
        {"count 1 and 10 stay", [](Model& m) { m.suggest_count = 10; }, {}, true, false,
         [](const Model& m) { EXPECT_EQ(m.suggest_count, 10); }},
        {"fallback from the suggestion provider",
         [](Model& m) {
             // Blank ids count as unset. The assistant's id is only spaces, so the suggestion id "
             // s1 " is used, trimmed to "s1", and it fills both the unset alert id and the
             // discover id that holds just a tab.
             m.assist_ai_provide_id = "  ";
             m.suggest_ai_provide_id = " s1 ";
             m.job_discover_ai_provide_id = "\t";
         },
         {}, true, true,
         [](const Model& m) {
             EXPECT_EQ(m.job_alert_ai_provide_id, "s1");
             EXPECT_EQ(m.job_discover_ai_provide_id, "s1");
         }},
        {"a set monitoring provider is kept",
         [](Model& m) {
             // The assistant's id comes first as the fallback. Only the empty discover id takes
             // "a1"; the alert id that is already set stays, and the row still counts as changed.
             m.assist_ai_provide_id = "a1";
             m.job_alert_ai_provide_id = "mine";
         },
         {}, true, true,
         [](const Model& m) {
             EXPECT_EQ(m.job_alert_ai_provide_id, "mine");
             EXPECT_EQ(m.job_discover_ai_provide_id, "a1");
         }},
        {"no cloud provider: monitoring ids stay empty", [](Model&) {}, {}, true, false,
         [](const Model& m) { EXPECT_EQ(m.job_alert_ai_provide_id, std::nullopt); }},
    };
    for (const auto& c : cases) {
        Model m = base();
        c.prepare(m);
        // The return value is checked along with the row, since it reports whether a correction
        // was made. An unknown shell that is replaced by the same id still counts as a change.
        EXPECT_EQ(apply_start_defaults(m, c.default_shell, c.shell_present), c.changed) << c.name;
        c.check(m);
    }
}

TEST(SettingsRow, resolvers) {
    Model m = initial(std::nullopt);
    m.assist_local_ai_provide_id = "local";
    // The cloud flag decides alone: an empty cloud id does not fall back to the local one.
    EXPECT_EQ(resolve_assist_provide_id(m), std::nullopt);  // cloud chosen, cloud empty
    m.assist_ai_provide_id = "   ";
    EXPECT_EQ(resolve_assist_provide_id(m), std::nullopt);
    m.assist_ai_provide_id = " p1 ";
    // Blanks are used only to decide whether an id is set; a set id is returned with its spaces,
    // not trimmed.
    EXPECT_EQ(resolve_assist_provide_id(m), " p1 ");
    m.assist_use_cloud = false;
    EXPECT_EQ(resolve_assist_provide_id(m), "local");
    m.vision_use_cloud = false;
    m.vision_local_ai_provide_id = "v";
    EXPECT_EQ(resolve_vision_provide_id(m), "v");
    m.image_gen_ai_provide_id = "i";
    EXPECT_EQ(resolve_image_gen_provide_id(m), "i");
    m.embedding_ai_provide_id = "e";
    EXPECT_EQ(resolve_embedding_provide_id(m), "e");

    m.embedding_dim = 1536;
    EXPECT_EQ(resolve_embedding_dim(m), 1536);
    // Switching to local leaves the cloud dimension of 1536 out of use. The local one is not set
    // yet, so there is no result.
    m.embedding_use_cloud = false;
    EXPECT_EQ(resolve_embedding_dim(m), std::nullopt);
    // Zero and negative dimensions count as not set.
    for (int dim : {0, -8}) {
        m.embedding_local_dim = dim;
        EXPECT_EQ(resolve_embedding_dim(m), std::nullopt);
    }

    // Zero or less means not set and gives 80; other values are clamped to 10..100. So 1 becomes
    // 10 and 250 becomes 100, while 0 does not become 10.
    const std::pair<int, int> cpu[] = {{-5, 80}, {0, 80}, {1, 10}, {10, 10}, {11, 11}, {100, 100}, {250, 100}};
    for (auto [stored, used] : cpu) {
        m.shell_cpu_percent = static_cast<std::int16_t>(stored);
        EXPECT_EQ(resolve_shell_cpu_percent(m), used) << stored;
    }
}

TEST(SettingsRow, list_texts) {
    using V = std::vector<std::string>;
    // Commas, semicolons, tabs and spaces all separate, and runs of them leave no empty entries.
    EXPECT_EQ(split_config_list("Git, Docker;kubectl\thelm", ""), (V{"git", "docker", "kubectl", "helm"}));
    // The fallback list replaces a missing or blank text only. Text made of separators is not
    // blank, so the result is empty and "x y" is not used.
    EXPECT_EQ(split_config_list(",;,", "x y"), V{});
    // Duplicates are kept, in order.
    EXPECT_EQ(split_config_list("git git", ""), (V{"git", "git"}));
    // Lower-casing covers ASCII letters only, so Ä stays as it is; the wide space separates too.
    EXPECT_EQ(split_config_list("ÄBC\u3000x", ""), (V{"Äbc", "x"}));
    EXPECT_EQ(split_config_list(std::nullopt, kDefaultConfirmPrefixSkipTokens),
              (V{"sudo", "nohup", "time", "env", "exec"}));
    Model m = initial(std::nullopt);
    EXPECT_EQ(resolve_confirm_prefix_tools(m).size(), 24u);
    EXPECT_EQ(resolve_confirm_prefix_tools(m).front(), "git");
    // Blank text brings back the built-in list, just as a missing one does.
    m.confirm_prefix_tools = "  ";
    EXPECT_EQ(resolve_confirm_prefix_tools(m).size(), 24u);
    auto hosts = resolve_web_fetch_trusted_hosts(m);
    EXPECT_EQ(hosts.size(), 37u);
    // Splitting a host must give it back unchanged, which holds only if it is already lower case
    // and contains no separator.
    for (auto& h : hosts) EXPECT_EQ(h, split_config_list(h, "").at(0)) << "lower case: " << h;

    // Directories are split at line ends only, then trimmed, which also removes the carriage
    // return; blank lines are dropped.
    EXPECT_EQ(split_index_dirs("/a\r\n\n  /b  \n"), (V{"/a", "/b"}));
    EXPECT_EQ(split_index_dirs(std::nullopt), V{});
    EXPECT_EQ(trim_option(" x "), "x");
    EXPECT_EQ(trim_option("  "), std::nullopt);
    EXPECT_EQ(trim_option(std::nullopt), std::nullopt);
}

TEST(SettingsRow, interface_language) {
    // For Chinese the script tag wins over the region: zh-Hans-HK is simplified although zh-HK is
    // traditional. The language part must match as a whole, so yue-Hant-HK falls to English
    // despite its script. Underscores, encodings, modifiers and outer spaces are accepted.
    const std::pair<const char*, SystemLanguage> cases[] = {
        {"zh-Hans-CN", SystemLanguage::ZhHans}, {"zh_TW.UTF-8", SystemLanguage::ZhHant},
        {"zh-Hant-HK", SystemLanguage::ZhHant}, {"zh-HK", SystemLanguage::ZhHant},
        {"zh-Hans-HK", SystemLanguage::ZhHans}, {" ja_JP ", SystemLanguage::Ja},
        {"pt-BR", SystemLanguage::Pt},          {"de_DE@euro", SystemLanguage::De},
        {"en-US", SystemLanguage::En},          {"fil-PH", SystemLanguage::En},
        {"yue-Hant-HK", SystemLanguage::En},    {"", SystemLanguage::En},
        {"z", SystemLanguage::En},              {"C", SystemLanguage::En},
        {"hi_IN", SystemLanguage::Hi},          {"zh", SystemLanguage::ZhHans},
    };
    for (auto [tag, lang] : cases) EXPECT_EQ(language_from_locale(tag), lang) << tag;
    EXPECT_EQ(language_from_code(3), SystemLanguage::Ko);
    // Codes outside the known range give English rather than an error.
    EXPECT_EQ(language_from_code(12), SystemLanguage::En);
    EXPECT_EQ(language_from_code(-1), SystemLanguage::En);
    EXPECT_EQ(native_name(SystemLanguage::ZhHant), "繁體中文");
    EXPECT_EQ(native_name(SystemLanguage::Hi), "हिंदी");
}

// The fields a body cannot leave out, without braces or a trailing comma, so a test can put
// further keys in front. A newly required field must be added here, or the reading tests below
// fail with a missing field.
const std::string kRequired =
    R"("suggest_count":3,"suggest_enabled":true,"system_language":1,"danger_words":"","job_exec_timeout_secs":0,)"
    R"("job_worker_parallelism":0,"job_ssh_pool_max_size":0,"job_ssh_pool_idle_secs":0,"job_discover_parallelism":0,)"
    R"("job_indicator_value_cache_size":0,"redis_db":0,"redis_port":0,"redis_host":"","redis_enabled":false,)"
    R"("redis_job_indicator_value_cache_size":0,"redis_job_indicator_value_retention_secs":0,"notify_enabled":false,)"
    R"("close_action":0)";

// Fixes the row type for the shared helper, whose result is "ok" when the text decodes.
std::string decode_error(std::string_view text) { return test::decode_error<Model>(text); }

TEST(SettingsJson, text_form_masks_the_password_and_writes_every_key) {
    Model m = initial("linux.bash");
    m.redis_password = "s3cret";
    m.login_url = "https://l";
    std::string text = json::to_text(m);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find(R"("redis_password":"<redacted>")"), std::string::npos);
    // The beginning and the end of the text pin the declared key order, which the sorted tree form
    // does not show.
    EXPECT_TRUE(text.starts_with(R"({"id":"000000","suggest_count":3,"suggest_enabled":true,"login_url":"https://l",)"));
    EXPECT_TRUE(text.ends_with(
        R"("notify_webhook_extra":null,"job_heartbeat_at":0,"job_alert_retention_days":90,"job_alert_retention_rows":100000})"));
    EXPECT_EQ(nlohmann::json::parse(text).size(), 64u);
    // An empty password is masked as well; only an absent one is written as null, so the text
    // still tells set from unset.
    m.redis_password = "";
    EXPECT_NE(json::to_text(m).find(R"("redis_password":"<redacted>")"), std::string::npos);
    m.redis_password.reset();
    EXPECT_NE(json::to_text(m).find(R"("redis_password":null)"), std::string::npos);
    m.danger_words = "rm\n\"x\"";
    EXPECT_NE(json::to_text(m).find(R"("danger_words":"rm\n\"x\"")"), std::string::npos);

    // The tree form has no mask; its keys are sorted.
    m.redis_password = "s3cret";
    // Declared without a reference, tree is a copy and stays valid after the temporary value is
    // gone.
    auto tree = json::to_value(m).raw();
    EXPECT_EQ(tree["redis_password"], "s3cret");
    EXPECT_EQ(tree.begin().key(), "assist_ai_provide_id");
    EXPECT_EQ(std::prev(tree.end()).key(), "web_fetch_trusted_hosts");
    // The assistant's copy has the three hidden values cleared.
    m.notify_webhook_url = "https://hook";
    m.notify_webhook_extra = "chat";
    m.redis_username = "u";
    Model ai = for_ai(m);
    // The optionals are tested for presence, so clearing must remove the values; an empty string
    // would still count as set.
    EXPECT_FALSE(ai.redis_password || ai.notify_webhook_url || ai.notify_webhook_extra);
    EXPECT_EQ(ai.redis_username, "u");
}

TEST(SettingsJson, reading_an_object) {
    // The id comes earlier in the row but may be missing, so the first required field is the one
    // named.
    EXPECT_EQ(decode_error("{}"), "missing field `suggest_count`");
    Model m = json::from_text<Model>("{" + kRequired + "}");
    EXPECT_EQ(m.id, "");
    EXPECT_TRUE(m.vision_use_cloud && m.image_gen_use_cloud && m.embedding_use_cloud && m.assist_use_cloud &&
                m.open_here_enabled);
    EXPECT_FALSE(m.index_include_tests || m.notify_tray_enabled || m.notify_webhook_enabled);
    EXPECT_EQ(m.shell_cpu_percent + m.notify_webhook_kind + m.job_heartbeat_at, 0);
    EXPECT_FALSE(m.local_shell_id || m.login_url || m.embedding_dim);

    // A null id is accepted and becomes empty text, unlike danger_words, which refuses null below.
    EXPECT_EQ(json::from_text<Model>(R"({"id":null,)" + kRequired + "}").id, "");
    // Empty text in an optional field stays present and is not turned into none.
    EXPECT_EQ(json::from_text<Model>(R"({"index_dirs":"",)" + kRequired + "}").index_dirs, "");
    struct Case {
        std::string patch;
        const char* error;
    };
    const Case cases[] = {
        {R"("danger_words":null)", "invalid type: null, expected a string"},
        {R"("suggest_count":40000)", "invalid value: integer `40000`, expected i16"},
        {R"("suggest_count":-40000)", "invalid value: integer `-40000`, expected i16"},
        {R"("suggest_count":3.0)", "invalid type: floating point `3.0`, expected i16"},
        {R"("redis_enabled":1)", "invalid type: integer `1`, expected a boolean"},
        {R"("redis_port":"6379")", "invalid type: string \"6379\", expected i32"},
        {R"("Suggest_count":{"x":[1,{}]})", "ok"},
    };
    for (const auto& c : cases) {
        // The patch replaces the key's value: put it after the required keys
        // as a duplicate would be refused, so build the object with it first.
        std::string key = c.patch.substr(0, c.patch.find(':'));
        // For suggest_count, the text from that key through the comma before the next key is cut
        // out, so the patch holds its only occurrence. The key "Suggest_count" is not found, so
        // nothing is cut and it is read as an unknown key.
        std::string rest = kRequired;
        if (auto at = rest.find(key); at != std::string::npos) {
            auto end = rest.find(",\"", at + 1);
            rest.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
        }
        // Cutting the last key would leave a comma at the end, which would make the object invalid
        // JSON.
        if (rest.back() == ',') rest.pop_back();
        EXPECT_EQ(decode_error("{" + c.patch + "," + rest + "}"), std::string(c.error)) << c.patch;
    }
    // The duplicate is reported although many required fields are missing: it is found while
    // reading, before the check for missing ones.
    EXPECT_EQ(decode_error(R"({"suggest_count":3,"suggest_count":3})"), "duplicate field `suggest_count`");
    EXPECT_EQ(decode_error("\"x\""), "invalid type: string \"x\", expected struct Model");
    EXPECT_EQ(decode_error("   "), "EOF while parsing a value");
    EXPECT_EQ(decode_error("[]"), "invalid length 1, expected struct Model with 64 elements");
}

TEST(SettingsJson, a_written_row_reads_back_the_same) {
    Model m = initial("linux.bash");
    m.embedding_dim = 7;
    // An empty email must come back as empty text, not as none, or the rows would differ.
    m.notify_email = "";
    m.audit_policy = "策略";
    EXPECT_EQ(json::from_value<Model>(json::to_value(m)), m);
    // The text round trip is exact only while no password is set, which is why one is added
    // afterwards.
    EXPECT_EQ(json::from_text<Model>(json::to_text(m)), m);
    // The mask read back is a text like any other: the write decides what it means.
    m.redis_password = "pw";
    EXPECT_EQ(json::from_text<Model>(json::to_text(m)).redis_password, "<redacted>");
}

}  // namespace
}  // namespace velmora::entity::config
