// JSON forms of the inventory rows: key order, nulls, the read rules of each
// column, and the typed views of the JSON columns.
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "core/entity/account_token.hpp"
#include "core/entity/command_rule.hpp"
#include "core/entity/config_ftp.hpp"
#include "core/entity/config_key_pair.hpp"
#include "core/entity/config_rdp.hpp"
#include "core/entity/config_serial.hpp"
#include "core/entity/config_snmp.hpp"
#include "core/entity/config_ssh.hpp"
#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/entity/group.hpp"
#include "core/entity/known_host.hpp"
#include "core/entity/port_forward.hpp"
#include "core/entity/sensitive.hpp"
#include "core/entity/snippet.hpp"
#include "core/entity/term_base.hpp"
#include "core/json/codec.hpp"
#include "entity_cases.hpp"

namespace velmora::entity {
namespace entity_json_test {

// Each row decodes a body and writes it again, so `want` shows both what was filled in and the key
// order, or else the error text. An absent key and a null are separate matters: a column may have
// a default for absence and still refuse null. For example, keyboard_layout becomes 1033 when
// absent but null is an error, while a null id is accepted and becomes an empty string.
TEST(EntityJson, decoding_follows_the_rules_of_each_column) {
    // Unknown keys are dropped. Missing keys are reported in column order, so a device without
    // host and os_type names host. A repeated key is reported even when others are missing.
    // Numbers must fit their column: 300 exceeds i8, 40000 exceeds i16 and 70000 exceeds u16, and
    // none is cut down to fit. The base column takes whatever JSON it gets, even null or a string,
    // because its shape is checked later by the typed view.
    const DecodeCase cases[] = {
        {"device: id absent, updated_at null", round_trip<device::Model>,
         R"({"name":"a","host":"h","type":1,"os_type":2,"updated_at":null})",
         R"({"id":"","name":"a","host":"h","type":1,"os_type":2,"profile":null,"updated_at":0})"},
        {"device: id null, profile null", round_trip<device::Model>,
         R"({"id":null,"name":"a","host":"h","type":-1,"os_type":2,"profile":null,"x":[1]})",
         R"({"id":"","name":"a","host":"h","type":-1,"os_type":2,"profile":null,"updated_at":0})"},
        {"device: first missing key in column order", round_trip<device::Model>, R"({"name":"a","type":1})",
         "error: missing field `host`"},
        {"device: type out of range", round_trip<device::Model>, R"({"name":"a","host":"h","type":300,"os_type":2})",
         "error: invalid value: integer `300`, expected i8"},
        {"device: a key twice", round_trip<device::Model>, R"({"name":"a","name":"b"})",
         "error: duplicate field `name`"},
        {"device: not an object", round_trip<device::Model>, R"("device")",
         "error: invalid type: string \"device\", expected struct Model"},
        {"group: name null", round_trip<group::Model>, R"({"name":null})",
         "error: invalid type: null, expected a string"},
        {"port_forward: kind and bind_port only", round_trip<port_forward::Model>, R"({"kind":0,"bind_port":8080})",
         R"({"id":"","device_id":"","name":"","kind":0,"bind_address":"","bind_port":8080,"target_host":"","target_port":0,"enabled":false,"status":0})"},
        {"port_forward: enabled null", round_trip<port_forward::Model>, R"({"kind":0,"bind_port":1,"enabled":null})",
         "error: invalid type: null, expected a boolean"},
        {"port_forward: missing kind first", round_trip<port_forward::Model>, R"({})", "error: missing field `kind`"},
        {"known_host: port above u16", round_trip<known_host::Model>,
         R"({"port":70000,"host":"h","sha256":"s","trusted_at":1,"algorithm":"a"})",
         "error: invalid value: integer `70000`, expected u16"},
        {"known_host: trusted_at missing", round_trip<known_host::Model>,
         R"({"port":22,"host":"h","sha256":"s","algorithm":"a"})", "error: missing field `trusted_at`"},
        {"snippet: remark and updated_at absent", round_trip<snippet::Model>,
         R"({"name":"n","command":"ls","sort":3})",
         R"({"id":"","name":"n","command":"ls","sort":3,"remark":"","updated_at":0})"},
        {"snippet: remark null", round_trip<snippet::Model>, R"({"name":"n","command":"ls","sort":3,"remark":null})",
         "error: invalid type: null, expected a string"},
        {"snippet: name and sort missing", round_trip<snippet::Model>, R"({"command":"ls"})",
         "error: missing field `name`"},
        {"account_token: token null", round_trip<account_token::Model>, R"({"token":null})",
         "error: invalid type: null, expected a string"},
        {"config_key_pair: name only", round_trip<config_key_pair::Model>, R"({"name":"k","id":null})",
         R"({"id":"","name":"k","public_key":null,"private_key":null,"passphrase":null,"certificate":null})"},
        {"config_ssh: required keys only", round_trip<config_ssh::Model>, 
         R"({"base":{"keepalive_interval_seconds":0},"use_gssapi":false,"use_ssh_agent":false,"share_session":true,"shell_idle_timeout_seconds":300})",
         R"({"id":"","base":{"keepalive_interval_seconds":0},"use_gssapi":false,"device_id":"","use_ssh_agent":false,"share_session":true,"config_key_pair_id":"","passphrase":null,"agent_key_id":null,"jump_device_id":null,"shell_idle_timeout_seconds":300,"preferred_auth_method":null,"keyboard_interactive_answers":null})"},
        {"config_ssh: device_id null", round_trip<config_ssh::Model>,
         R"({"base":null,"use_gssapi":false,"use_ssh_agent":false,"share_session":true,"shell_idle_timeout_seconds":1,"device_id":null})",
         "error: invalid type: null, expected a string"},
        {"config_ssh: share_session missing", round_trip<config_ssh::Model>,
         R"({"base":null,"use_gssapi":false,"use_ssh_agent":false,"shell_idle_timeout_seconds":1})",
         "error: missing field `share_session`"},
        {"config_ftp: base only", round_trip<config_ftp::Model>, R"({"base":"anything"})",
         R"({"id":"","base":"anything","device_id":"","security":0,"ignore_cert":false})"},
        {"config_ftp: security out of range", round_trip<config_ftp::Model>, R"({"base":null,"security":40000})",
         "error: invalid value: integer `40000`, expected i16"},
        {"config_telnet: nvt_eol and base only", round_trip<config_telnet::Model>, R"({"nvt_eol":false,"base":{}})",
         R"({"id":"","nvt_eol":false,"base":{},"device_id":"","max_sessions":5,"cmd_verify":null,"more_pattern":null,"more_response":null,"environment":null,"username_pattern":null,"password_pattern":null,"terminal_types":null,"prompt_pri_pattern":null,"prompt_alt_pattern":null,"disable_paging_command":null,"cmd_verify_timeout_seconds":null})"},
        {"config_telnet: nvt_eol missing", round_trip<config_telnet::Model>, R"({"base":{}})",
         "error: missing field `nvt_eol`"},
        {"config_rdp: base only", round_trip<config_rdp::Model>, R"({"base":null})",
         R"({"id":"","base":null,"device_id":"","domain":null,"color_depth":32,"security":0,"ignore_cert":false,"console_session":false,"keyboard_layout":1033,"desktop_width":null,"desktop_height":null,"performance_flags":null,"drive_path":null,"aad_client_id":null,"aad_tenant":null})"},
        {"config_rdp: keyboard_layout null", round_trip<config_rdp::Model>, R"({"base":null,"keyboard_layout":null})",
         "error: invalid type: null, expected i32"},
        {"config_serial: flow_control missing", round_trip<config_serial::Model>,
         R"({"id":null,"port_name":"p","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"n"})",
         "error: missing field `flow_control`"},
        {"config_snmp: device_id absent", round_trip<config_snmp::Model>,
         R"({"enabled":true,"version":2,"community":"c","port":161,"retries":1,"timeout_seconds":3})",
         R"({"id":"","device_id":"","enabled":true,"version":2,"community":"c","port":161,"retries":1,"timeout_seconds":3})"},
        {"config_snmp: community missing", round_trip<config_snmp::Model>,
         R"({"enabled":true,"version":2,"port":161,"retries":1,"timeout_seconds":3})",
         "error: missing field `community`"},
        {"command_rule: id absent", round_trip<command_rule::Model>,
         R"({"pattern":"[\"ls\"]","decision":1,"device_id":"","created_at":5,"justification":"","extra":1})",
         R"({"id":"","pattern":"[\"ls\"]","decision":1,"device_id":"","created_at":5,"justification":""})"},
        {"command_rule: justification missing", round_trip<command_rule::Model>,
         R"({"pattern":"[]","decision":1,"device_id":"","created_at":5})", "error: missing field `justification`"},
    };
    // A mismatch prints the row's label, and the loop goes on, so one run lists all broken rules.
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.want) << c.what;
}

// Empty columns are written as null and not left out, so a reader finds the full set of keys.
TEST(EntityJson, fresh_rows_write_every_key_in_column_order) {
    auto local = device::new_local();
    // Pinned to a fixed number so that the expected text does not depend on what new_local puts
    // there.
    local.updated_at = 7;
    EXPECT_EQ(json::to_text(local),
              R"({"id":"000000","name":"Local","host":"local","type":0,"os_type":201,"profile":null,"updated_at":7})");
    // The row's own keys follow the columns, but those inside base come out alphabetically, since
    // nlohmann::json sorts object keys. That is why connect_timeout_seconds leads there and
    // username ends.
    EXPECT_EQ(json::to_text(config_telnet::make_default()),
              R"({"id":"","nvt_eol":false,"base":{"connect_timeout_seconds":null,"keepalive_interval_seconds":0,"password":null,"port":23,"term":"","username":null},"device_id":"","max_sessions":5,"cmd_verify":null,"more_pattern":null,"more_response":null,"environment":null,"username_pattern":null,"password_pattern":null,"terminal_types":null,"prompt_pri_pattern":null,"prompt_alt_pattern":null,"disable_paging_command":null,"cmd_verify_timeout_seconds":null})");
    EXPECT_EQ(json::to_text(config_snmp::make_default()),
              R"({"id":"","device_id":"","enabled":false,"version":2,"community":"public","port":161,"retries":1,"timeout_seconds":3})");
    // The defaults of each protocol fill base with its own port: 22 for SSH, 3389 for RDP, 21 for
    // FTP and, in the text above, 23 for telnet.
    auto ssh = config_ssh::make_default();
    EXPECT_TRUE(ssh.share_session);
    EXPECT_EQ(ssh.shell_idle_timeout_seconds, 300);
    EXPECT_EQ(get_base(ssh).port, 22);
    auto rdp = config_rdp::make_default();
    EXPECT_EQ(rdp.color_depth, 32);
    EXPECT_EQ(rdp.keyboard_layout, 1033);
    EXPECT_EQ(get_base(rdp).port, 3389);
    EXPECT_EQ(get_base(config_ftp::make_default()).port, 21);
}

// Reads base through its typed form and stores it back, which yields the canonical text. Only
// keepalive_interval_seconds is required: an absent port becomes 0, an absent term becomes empty
// and the rest become null. As with the row columns, a null port is refused although an absent one
// is fine.
TEST(TermBase, typed_view_of_the_base_column) {
    // The last two rows hold no object at all. A base that is still sealed text must give an error
    // and not an empty set of defaults, which a later save would write over it.
    struct Case {
        const char* stored;
        const char* want;  // canonical form, or "error: ..."
    } cases[] = {
        {R"({"keepalive_interval_seconds":0})",
         R"({"connect_timeout_seconds":null,"keepalive_interval_seconds":0,"password":null,"port":0,"term":"","username":null})"},
        {R"({"port":22,"term":"vt100","username":"u","password":"p","keepalive_interval_seconds":5,"connect_timeout_seconds":9,"x":1})",
         R"({"connect_timeout_seconds":9,"keepalive_interval_seconds":5,"password":"p","port":22,"term":"vt100","username":"u"})"},
        {R"({"port":22})", "error: missing field `keepalive_interval_seconds`"},
        {R"({"port":null,"keepalive_interval_seconds":0})", "error: invalid type: null, expected u16"},
        {R"({"port":-1,"keepalive_interval_seconds":0})", "error: invalid value: integer `-1`, expected u16"},
        {"null", "error: invalid type: null, expected struct ConfigTermBase"},
        {"\"enc1:abc\"", "error: invalid type: string \"enc1:abc\", expected struct ConfigTermBase"},
    };
    // An FTP row serves as the carrier here.
    for (const auto& c : cases) {
        config_ftp::Model row;
        row.base = nlohmann::json::parse(c.stored);
        // Kept to show that an error in get_base leaves the row as it was. The throw also skips
        // set_base, so nothing half-read is stored.
        auto before = row;
        std::string got;
        try {
            auto base = get_base(row);
            set_base(row, base);
            // Storing the typed form drops unknown keys, such as "x" in the second row, and adds
            // the absent ones.
            got = row.base.dump();
        } catch (const json::DecodeError& e) {
            got = "error: " + e.bare();
            EXPECT_EQ(row, before) << "a failed read changes nothing";
        }
        EXPECT_EQ(got, c.want) << c.stored;
    }
}

// for_ai returns a copy with the secrets blanked and the ordinary settings kept. Both halves are
// checked, because a copy that lost username or device_id would be of no use.
TEST(TermBase, copies_for_the_assistant_carry_no_secret) {
    auto ssh = config_ssh::make_default();
    ssh.base["password"] = "pw";
    ssh.base["username"] = "root";
    ssh.passphrase = "pp";
    ssh.keyboard_interactive_answers = nlohmann::json::array({"a"});
    ssh.device_id = "d1";
    auto copy = for_ai(ssh);
    // On a non-const object, operator[] gives null for a null entry and for an absent one, so this
    // holds whichever way the password was removed.
    EXPECT_TRUE(copy.base["password"].is_null());
    EXPECT_EQ(copy.base["username"], "root");
    EXPECT_FALSE(copy.passphrase);
    EXPECT_FALSE(copy.keyboard_interactive_answers);
    EXPECT_EQ(copy.device_id, "d1");
    // The row may still be needed for a connection, so the blanking must touch the copy alone.
    EXPECT_EQ(ssh.passphrase, "pp") << "the row itself keeps its secrets";
    // The key stays in the written text with a null value, so the copy has the same shape as the
    // full row.
    EXPECT_NE(json::to_text(copy).find(R"("passphrase":null)"), std::string::npos);

    // A null base stays null; a base that is not a terminal base keeps no password.
    config_telnet::Model telnet;
    // A new row has a null base, and the blanking must not turn it into an object.
    EXPECT_TRUE(for_ai(telnet).base.is_null());
    // The port is text, so the typed view would refuse this base. The password must go all the
    // same, which means the blanking cannot depend on a successful typed read.
    telnet.base = nlohmann::json{{"password", "pw"}, {"port", "x"}};
    EXPECT_TRUE(for_ai(telnet).base["password"].is_null());
    // A base that is plain text has no password entry to blank and may itself be the secret, so
    // the whole value is replaced by null.
    telnet.base = "pw-as-text";
    EXPECT_TRUE(for_ai(telnet).base.is_null());

    config_snmp::Model snmp = config_snmp::make_default();
    // The community string is what SNMP version 2 uses in place of a password. The column is not
    // nullable, so it is blanked to an empty string, as the account token is below.
    EXPECT_EQ(for_ai(snmp).community, "");
    EXPECT_EQ(for_ai(snmp).port, 161);
    account_token::Model token{.id = "000000", .token = "t"};
    EXPECT_EQ(for_ai(token).token, "");
    EXPECT_EQ(for_ai(token).id, "000000");
}

TEST(JsonColumns, keyboard_answers_environment_and_terminal_types) {
    using Strings = std::optional<std::vector<std::string>>;
    // Separates a column that is SQL NULL from one that holds the JSON text "null". The first
    // means no answers were saved and reads as an empty optional, the second is a stored value of
    // the wrong type and gives an error. An empty list is a third case and stays a list.
    struct AnswerCase {
        std::optional<const char*> stored;  // none: SQL NULL
        std::variant<Strings, const char*> want;
    } answers[] = {
        {std::nullopt, Strings{}},
        {"[]", Strings{std::vector<std::string>{}}},
        {R"(["a","b"])", Strings{std::vector<std::string>{"a", "b"}}},
        {R"(["a",1])", "invalid type: integer `1`, expected a string"},
        {"null", "invalid type: null, expected a sequence"},
    };
    for (const auto& c : answers) {
        config_ssh::Model row;
        // Without a stored text the column is left unset, which stands for SQL NULL.
        if (c.stored) row.keyboard_interactive_answers = nlohmann::json::parse(*c.stored);
        try {
            auto got = config_ssh::get_keyboard_interactive_answers(row);
            // std::get throws when the variant holds the other alternative, so the kind of result
            // is asserted first. A row that should have failed but was read ends the test here,
            // with its stored text in the message.
            ASSERT_TRUE(std::holds_alternative<Strings>(c.want)) << c.stored.value_or("NULL");
            EXPECT_EQ(got, std::get<Strings>(c.want));
        } catch (const json::DecodeError& e) {
            // The reverse case: an error where a list was expected stops here and shows the error
            // text.
            ASSERT_TRUE(std::holds_alternative<const char*>(c.want)) << c.stored.value_or("NULL") << ": " << e.bare();
            EXPECT_EQ(e.bare(), std::get<const char*>(c.want));
        }
    }

    config_telnet::Model t;
    EXPECT_FALSE(config_telnet::get_environment(t));
    // LANG is given first but A is written first, since both the map and the JSON object sort
    // their keys. The stored text thus does not depend on insertion order.
    config_telnet::set_environment(t, std::map<std::string, std::string>{{"LANG", "C"}, {"A", "1"}});
    EXPECT_EQ(t.environment->dump(), R"({"A":"1","LANG":"C"})");
    EXPECT_EQ(config_telnet::get_environment(t)->at("LANG"), "C");
    // Values must be strings. A number is refused and not converted to "1".
    t.environment = nlohmann::json::parse(R"({"A":1})");
    EXPECT_THROW(config_telnet::get_environment(t), json::DecodeError);
    // An array is refused even though its entry is a string, since an environment needs names and
    // values.
    t.environment = nlohmann::json::parse(R"(["A"])");
    EXPECT_THROW(config_telnet::get_environment(t), json::DecodeError);
    // Setting nothing empties the column itself, giving SQL NULL and not a JSON null, which a
    // typed read could refuse.
    config_telnet::set_environment(t, std::nullopt);
    EXPECT_FALSE(t.environment);

    config_telnet::set_terminal_types(t, std::vector<std::string>{"vt100", "ansi"});
    // The order of the list is kept, with no sorting: vt100 stays ahead of ansi. The extra
    // parentheses stop the macro from splitting the braces at the comma.
    EXPECT_EQ(config_telnet::get_terminal_types(t), (std::vector<std::string>{"vt100", "ansi"}));
    // A single name stored as text is not taken for a list of one.
    t.terminal_types = "vt100";
    EXPECT_THROW(config_telnet::get_terminal_types(t), json::DecodeError);
}

// No value, zero and negative numbers all mean the default of 10 seconds. From 1 to 120 the number
// is used as it is, and above that it is cut to 120, so 121 and 32767 both give 120.
TEST(ConfigTelnet, echo_timeout_is_clamped) {
    std::pair<std::optional<std::int16_t>, std::int16_t> cases[] = {
        {std::nullopt, 10}, {0, 10}, {-1, 10}, {-5, 10}, {1, 1}, {45, 45}, {120, 120}, {121, 120}, {200, 120}, {32767, 120}};
    for (auto [stored, want] : cases) {
        config_telnet::Model row;
        row.cmd_verify_timeout_seconds = stored;
        // -999 labels the row without a value in the message. The table has no such number, so the
        // label is unambiguous.
        EXPECT_EQ(config_telnet::resolve_cmd_verify_timeout_seconds(row), want) << stored.value_or(-999);
    }
}

// A pattern is a JSON array whose entries are strings or arrays of strings. A lone string becomes
// a list of one, so ["git", ["Push", "PULL"]] gives {git} and {push, pull}. Text is lower-cased
// beyond ASCII too, as the umlaut row shows. An empty optional means the pattern is unusable.
TEST(CommandRule, pattern_tokens) {
    using Tokens = std::optional<std::vector<std::vector<std::string>>>;
    // Strictness depends on depth. Inside a nested array a non-string is skipped, so ["A", 1, "b"]
    // gives a and b, but [1, 2] leaves nothing and spoils the whole pattern. At the top level a
    // single number, boolean, null or object does so at once. An empty string is kept as a token,
    // while an empty array is no pattern. White space around the array is fine, but other text
    // after it is not.
    struct Case {
        const char* pattern;
        Tokens want;
    } cases[] = {
        {R"(["LS"])", Tokens{{{"ls"}}}},
        {" \t[\"git\", [\"Push\", \"PULL\"]]\r\n", Tokens{{{"git"}, {"push", "pull"}}}},
        {R"([["A", 1, "b"]])", Tokens{{{"a", "b"}}}},
        {R"([""])", Tokens{{{""}}}},
        {"[\"ÄRGER\"]", Tokens{{{"ärger"}}}},
        {R"([[1, 2]])", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
        {R"({"a":1})", std::nullopt},
        {R"("ls")", std::nullopt},
        {R"(["ls"] x)", std::nullopt},
        {R"(["ls", 1])", std::nullopt},
        {R"(["ls", true])", std::nullopt},
        {R"(["ls", null])", std::nullopt},
        {R"(["ls", {}])", std::nullopt},
    };
    for (const auto& c : cases) {
        command_rule::Model rule;
        rule.pattern = c.pattern;
        // Compares whole optionals, so an unusable pattern differs from one that yields an empty
        // list.
        EXPECT_EQ(command_rule::pattern_tokens(rule), c.want) << c.pattern;
    }
}

}  // namespace
}  // namespace velmora::entity
