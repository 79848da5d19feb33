// The indicator tools' vocabulary, the stored vendor knowledge base and the
// discovery run's judgement of whether the agent ever reached its device.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "ai/flow/flow_job_discover.hpp"
#include "ai/tools/discover/indicator_fields.hpp"
#include "ai/tools/discover/tool_snmp_probe.hpp"
#include "ai/tools/discover/vendor_knowledge.hpp"
#include "core/ai_tool_error.hpp"
#include "core/json/codec.hpp"
#include "protocol/snmp/value.hpp"

namespace velmora::test {
namespace indicator_fields_test {

using njson = nlohmann::json;
namespace f = indicator_fields;

// The defaults form an item that both create and draft accept, so a test sets just the fields it
// is about. view() fills ItemView by position, so the order in its braces has to follow ItemView's
// own field order.
struct Item {
    std::string name = "N";
    std::string command = "echo 1";
    std::string protocol = "ssh";
    std::string parser = "exit_code";
    std::string alert_op = "gt";
    std::optional<std::string> unit;
    std::optional<std::string> display_unit;
    f::ItemView view() const { return {name, command, protocol, parser, alert_op, unit, display_unit}; }
};

// The text the model reads of a failed conversion.
template <class Fn>
std::string failure_of(Fn&& fn) {
    // Only AiToolError is turned into text. An exception of another type leaves this function and
    // fails the calling test, so a conversion that starts throwing something else cannot pass for
    // an expected message.
    try {
        fn();
    } catch (const AiToolError& e) {
        return e.what();
    }
    // A marker for success that callers compare against. It has to stay different from every
    // message the tests expect.
    return "no failure";
}

TEST(IndicatorFields, NamesMatchExactlyAndEveryCodeNamesItsWordBack) {
    const std::vector<std::pair<std::string, std::optional<std::int16_t>>> protocols = {
        {"ssh", 1}, {"telnet", 2}, {"icmp", 3}, {"snmp", 4}, {"http", 5}, {"tcp", 6}, {"tls_cert", 7},
        {"SSH", std::nullopt}, {" ssh", std::nullopt}, {"", std::nullopt}};
    // Rows with a code are checked in both directions, name to code and code back to name. Rows
    // without one are checked forwards only: upper case, a leading space and the empty text must
    // all miss, so neither trimming nor case folding may be added to the lookup.
    for (const auto& [name, code] : protocols) {
        EXPECT_EQ(f::protocol_code(name), code) << name;
        if (code) EXPECT_EQ(f::protocol_name(*code), name);
    }
    EXPECT_EQ(f::parser_code("json_path"), 3);
    EXPECT_EQ(f::op_code("lte"), 4);
    EXPECT_EQ(f::op_code("ge"), std::nullopt);
    EXPECT_EQ(f::display_unit_code("count"), 5);
    // "none" has no code here although a patch accepts it and stores 0. The word is handled by
    // apply_patch and is not part of this table.
    EXPECT_EQ(f::display_unit_code("none"), std::nullopt);
    // Both neighbours of the valid range 1 to 7 are tried, along with a negative number and one
    // too large for a byte.
    for (std::int64_t bad : {0, 8, -1, 300}) EXPECT_EQ(f::protocol_name(bad), std::nullopt) << bad;
    EXPECT_EQ(f::parser_name(4), std::nullopt);
    EXPECT_EQ(f::op_name(6), std::nullopt);
    // 0 is what a row holds when it has no display unit, so it has no name to give back.
    EXPECT_EQ(f::display_unit_name(0), std::nullopt);
    EXPECT_EQ(f::display_unit_name(2), "bitrate");
}

// Create and draft check protocol, parser and operator alike. They part on two points: create
// refuses an unknown display unit and SNMP parameters it cannot read, while draft lets both
// through.
TEST(IndicatorFields, CreateAndDraftConvertInOrderAndDifferOnDisplayUnitsAndSnmp) {
    struct Case {
        const char* what;
        Item item;
        std::string create;  // the create failure, "" for success
        std::string draft;
    };
    // Starts from the valid default Item and applies one change, so whatever failure follows comes
    // from the fields named in that row.
    auto with = [](auto change) {
        Item i;
        change(i);
        return i;
    };
    // The first two rows carry two wrong fields each and expect only one message, which pins the
    // order of the checks: protocol "Ssh" is reported before parser "xpath", and "xpath" before
    // operator "ge".
    const std::vector<Case> cases = {
        {"protocol first", with([](Item& i) { i.protocol = "Ssh"; i.parser = "xpath"; }),
         "unknown collection protocol: Ssh", "unknown collection protocol: Ssh"},
        {"parser before op", with([](Item& i) { i.parser = "xpath"; i.alert_op = "ge"; }), "unknown parser type: xpath",
         "unknown parser type: xpath"},
        {"op", with([](Item& i) { i.alert_op = "ge"; }), "unknown alert comparison operator: ge",
         "unknown alert comparison operator: ge"},
        {"none as unit", with([](Item& i) { i.display_unit = "none"; }), "unknown display unit: none", ""},
        {"unit outside", with([](Item& i) { i.display_unit = "kilobytes"; }), "unknown display unit: kilobytes", ""},
        {"snmp text", with([](Item& i) { i.protocol = "snmp"; i.command = "1.3.6"; i.name = "If In"; }),
         "SNMP collection parameters of indicator \"If In\" are not valid JSON (requires op/oids, optional reduce/rate): ",
         ""},
    };
    for (const auto& c : cases) {
        const auto created = failure_of([&] { f::convert_for_create(c.item.view()); });
        // Every text starts with the empty prefix, so the comparison below would accept any
        // failure for a row that expects success. Such a row is compared with the success marker
        // instead.
        if (c.create.empty()) {
            EXPECT_EQ(created, "no failure") << c.what;
        } else {
            // Only the start is compared, because the SNMP message goes on with the JSON reader's
            // own wording, which the table does not fix.
            EXPECT_EQ(created.rfind(c.create, 0), 0u) << c.what << ": " << created;
        }
        const auto drafted = failure_of([&] { f::convert_for_draft(c.item.view()); });
        // Draft messages have no variable tail, so the whole text must match.
        EXPECT_EQ(drafted, c.draft.empty() ? "no failure" : c.draft) << c.what;
    }
    // The parser's own words follow the SNMP message.
    const auto snmp = failure_of([&] { f::convert_for_create(with([](Item& i) { i.protocol = "snmp"; i.command = "{}"; }).view()); });
    // "{}" is well-formed JSON but has neither op nor oids, and create still refuses it. A result
    // longer than the fixed message shows that a reason was appended; "no failure" would be far
    // too short to pass.
    EXPECT_GT(snmp.size(), std::string("SNMP collection parameters of indicator \"N\" are not valid JSON (requires op/oids, optional reduce/rate): ").size());

    // For a draft, percent converts to 0 without a failure, while bytes gets its code, 1.
    Item draft = with([](Item& i) { i.display_unit = "percent"; });
    EXPECT_EQ(f::convert_for_draft(draft.view()).display_unit, 0);
    draft.display_unit = "bytes";
    EXPECT_EQ(f::convert_for_draft(draft.view()).display_unit, 1);
}

TEST(IndicatorFields, ArgumentsRecordCarriesTheTemplateOfTheProtocol) {
    const std::vector<std::pair<std::string, int>> kinds = {{"tcp", 1}, {"ssh", 1}, {"icmp", 2}, {"snmp", 3}};
    for (const auto& [protocol, arg_type] : kinds) {
        Item i;
        i.protocol = protocol;
        // Create reads an SNMP command as JSON with op and oids, so this protocol needs a real
        // parameter object. The plain "3" is accepted for the other protocols in the table.
        i.command = protocol == "snmp" ? R"({"op":"get","oids":["1.3.6.1.2.1.1.3.0"]})" : "3";
        i.unit = "ms";
        const auto c = f::convert_for_create(i.view());
        // The dumped texts are compared, not the values, which is stricter: nlohmann counts 1 and
        // 1.0 as equal, but they print differently. The new record's template has an empty id and
        // label, since there is no stored template to take them from.
        EXPECT_EQ(c.arg.dump(), njson({{"template", {{"argType", arg_type}, {"id", ""}, {"labelI18n", ""},
                                                     {"protocol", *f::protocol_code(protocol)}}},
                                       {"unit", "ms"},
                                       {"value", i.command}})
                                    .dump())
            << protocol;
    }
    Item bare;
    // A missing unit is written as an empty text, so the key is present in the record either way.
    EXPECT_EQ(f::convert_for_draft(bare.view()).arg["unit"], "");
}

// The template has an id and a label of its own, where a freshly converted record has empty ones.
// That lets the patch tests tell a template that was kept from one that was rebuilt. range_max is
// left unset.
entity::job_indicator::Model stored_row() {
    entity::job_indicator::Model row;
    row.id = "i1";
    row.name = "cpu";
    row.protocol = 1;
    row.parser_type = 2;
    row.parse_expr = "(\\d+)";
    row.alert_rule_op = 1;
    row.alert_threshold = "90";
    row.display_unit = 3;
    row.transform_expr = "value * 2";
    row.range_min = 0;
    row.enabled = true;
    row.arg = {{"template", {{"argType", 1}, {"id", "tpl-7"}, {"labelI18n", "label.cpu"}, {"protocol", 1}}},
               {"unit", "%"},
               {"value", "top -bn1"}};
    return row;
}

TEST(IndicatorFields, PatchChangesOnlyWhatIsGivenAndKeepsTheTemplatesOwnFields) {
    f::Patch only_snmp;
    // Going from ssh to snmp rewrites two template fields together, argType from 1 to 3 and
    // protocol from 1 to 4. The command stays "top -bn1" even though it is not an SNMP parameter
    // object: a patch of the protocol alone does not check the stored command against it.
    only_snmp.protocol = "snmp";
    const auto a = f::apply_patch(stored_row(), only_snmp);
    EXPECT_EQ(a.protocol, 4);
    EXPECT_EQ(a.arg, njson({{"template", {{"argType", 3}, {"id", "tpl-7"}, {"labelI18n", "label.cpu"}, {"protocol", 4}}},
                            {"unit", "%"},
                            {"value", "top -bn1"}}));
    EXPECT_EQ(a.name, "cpu");
    EXPECT_EQ(a.display_unit, 3);

    f::Patch clear;
    // "none" and "" are values that were given, so they overwrite the stored 3 and "value * 2". An
    // unset field is what leaves the row alone, as range_min shows below by staying 0 while
    // range_max becomes 100.
    clear.display_unit = "none";
    clear.transform_expr = "";
    clear.range_max = 100;
    clear.command = "uptime";
    clear.enabled = false;
    const auto b = f::apply_patch(stored_row(), clear);
    EXPECT_EQ(b.display_unit, 0);
    EXPECT_EQ(b.transform_expr, "");
    EXPECT_EQ(b.range_min, 0.0);
    EXPECT_EQ(b.range_max, 100.0);
    EXPECT_FALSE(b.enabled);
    EXPECT_EQ(b.arg["value"], "uptime");

    f::Patch two_bad;
    two_bad.parser = "xpath";
    two_bad.alert_op = "ge";
    // The parser is checked before the operator, the same order as in the conversions above.
    EXPECT_EQ(failure_of([&] { f::apply_patch(stored_row(), two_bad); }), "unknown parser type: xpath");
    f::Patch unit;
    unit.display_unit = "kilobytes";
    // A patch refuses an unknown display unit as create does; only the draft conversion tolerates
    // it.
    EXPECT_EQ(failure_of([&] { f::apply_patch(stored_row(), unit); }), "unknown display unit: kilobytes");

    // The patch touches nothing but the name, yet the missing record still fails it. The message
    // says "new" and not "cpu", so the name is applied before the arguments are looked at.
    auto null_arg = stored_row();
    null_arg.arg = nullptr;
    f::Patch rename;
    rename.name = "new";
    EXPECT_EQ(failure_of([&] { f::apply_patch(null_arg, rename); }), "indicator new has no collection arguments");
    auto broken = stored_row();
    broken.arg = njson{{"unit", 5}};
    // Even an empty patch reads the stored arguments, so a numeric unit is found here. The name in
    // the message is the stored one, as no new one was given. Only the start is compared because
    // the reader's wording follows.
    const auto unreadable = failure_of([&] { f::apply_patch(broken, {}); });
    EXPECT_EQ(unreadable.rfind("failed to parse arguments of indicator cpu: ", 0), 0u) << unreadable;
}

TEST(VendorKnowledge, StoredDocumentHasTheFixedShape) {
    const auto kb = vendor_knowledge();
    ASSERT_EQ(kb->generic.size(), 2u);
    EXPECT_EQ(kb->generic[0].name, "CPU Usage");
    EXPECT_EQ(kb->generic[0].candidates.size() + kb->generic[1].candidates.size(), 10u);
    ASSERT_EQ(kb->vendors.size(), 36u);
    std::size_t indicators = 0, candidates = 0;
    // Starting at 0 with a strict comparison demands a non-zero first number, and strictly rising
    // numbers cannot repeat, so one check covers both order and uniqueness.
    std::uint32_t previous = 0;
    for (const auto& v : kb->vendors) {
        EXPECT_GT(v.enterprise, previous) << "unique and ascending: " << v.name;
        previous = v.enterprise;
        indicators += v.indicators.size();
        for (const auto& i : v.indicators) {
            candidates += i.candidates.size();
            for (const auto& c : i.candidates) {
                EXPECT_TRUE(c.op == "get" || c.op == "walk") << c.oid;
                EXPECT_NO_THROW(snmp::Oid::from_str(c.oid)) << c.oid;
                // Parsing without an exception does not say which characters were accepted, so
                // digits and dots are demanded separately.
                EXPECT_EQ(c.oid.find_first_not_of("0123456789."), std::string::npos) << c.oid;
            }
        }
    }
    // These totals cover the vendors only; the ten generic candidates were counted above. Adding
    // or removing an entry in the stored document means changing these numbers and, for a sampled
    // vendor, its row below.
    EXPECT_EQ(indicators, 142u);
    EXPECT_EQ(candidates, 303u);

    // Per-vendor counts and names, a sample across the table.
    struct Row {
        std::uint32_t enterprise;
        const char* name;
        std::size_t indicators, candidates;
    };
    for (const Row& r : {Row{9, "Cisco", 2, 7}, Row{2011, "Huawei", 2, 34}, Row{3375, "F5", 12, 13},
                         Row{8072, "Net-SNMP Agent", 18, 19}, Row{14854, "Enterprise 14854", 23, 24},
                         Row{25506, "H3C", 2, 39}, Row{28557, "Hillstone", 15, 16}, Row{35047, "Sangfor", 2, 2}}) {
        const auto* v = kb->find(r.enterprise);
        ASSERT_NE(v, nullptr) << r.enterprise;
        EXPECT_EQ(v->name, r.name);
        EXPECT_EQ(v->indicators.size(), r.indicators) << r.name;
        std::size_t n = 0;
        for (const auto& i : v->indicators) n += i.candidates.size();
        EXPECT_EQ(n, r.candidates) << r.name;
    }
    EXPECT_EQ(kb->find(33333), nullptr);
    EXPECT_EQ(kb->find(3375)->indicators[9].name, "Fan Status");

    // Telling rows, as the probe writes them.
    const auto& cisco = kb->find(9)->indicators;
    // The exact text pins the key order and shows that fields without a value are left out: this
    // row has an expr and no paired, the Huawei row below has paired and no expr.
    EXPECT_EQ(json::to_text(cisco[1].candidates[0]),
              R"({"oid":"1.3.6.1.4.1.9.9.48.1.1.1.5","op":"walk","desc":"使用","expr":"A /(A+B) * 100"})");
    const auto& huawei = kb->find(2011)->indicators;
    EXPECT_EQ(json::to_text(huawei[0].candidates[1]),
              R"({"oid":"1.3.6.1.4.1.2011.5.25.31.1.1.1.1.5","op":"walk","desc":"利用率","paired":true})");
    // Stays false when no candidate has this OID, so the check fails for a missing row as well as
    // for one that prints desc, expr or paired.
    bool bare = false;
    for (const auto& c : huawei[1].candidates)
        if (c.oid == "1.3.6.1.4.1.2011.10.2.6.1.1.1.1.8.0") bare = json::to_text(c) == R"({"oid":"1.3.6.1.4.1.2011.10.2.6.1.1.1.1.8.0","op":"get"})";
    EXPECT_TRUE(bare);
    // The OID lies under 2021 while the vendor is filed under 8072, so a candidate's OID need not
    // contain the enterprise number it is looked up by.
    EXPECT_EQ(json::to_text(kb->find(8072)->indicators[0].candidates[0]),
              R"({"oid":"1.3.6.1.4.1.2021.11.11.0","op":"get","desc":"cpu利用率","expr":"100-A"})");
    EXPECT_EQ(kb->find(8072)->indicators[17].name, "E2 Port Bandwidth");
}

TEST(VendorKnowledge, ABrokenDocumentFailsEveryCallUntilItReadsAgain) {
    // The replaced document is state shared by the whole process. The destructor puts the stored
    // one back even when an exception ends the test early, so later tests do not read a broken
    // document.
    struct Restore {
        ~Restore() { vendor_knowledge_detail::replace_document(std::nullopt); }
    } restore;
    // In order: a key given twice, a missing vendors list, a candidate without its oid, and text
    // that ends too soon.
    const std::vector<std::string> broken = {
        R"({"generic":[],"vendors":[],"generic":[]})",
        R"({"generic":[]})",
        R"({"generic":[{"name":"x","candidates":[{"op":"get"}]}],"vendors":[]})",
        "{",
    };
    for (const auto& doc : broken) {
        vendor_knowledge_detail::replace_document(doc);
        // The second call must fail like the first, so a failed read may not leave behind a value
        // that later calls would return.
        for (int i = 0; i < 2; ++i) {
            try {
                vendor_knowledge();
                ADD_FAILURE() << "accepted: " << doc;
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()).rfind("failed to parse vendor OID knowledge base: ", 0), 0u) << e.what();
            }
        }
    }
    // A good document works straight after the broken ones, so a failure is not remembered for
    // good. The unknown key "extra" is ignored, unlike the repeated key above, which is refused.
    vendor_knowledge_detail::replace_document(R"({"generic":[],"vendors":[{"enterprise":7,"name":"Seven","indicators":[],"extra":1}]})");
    EXPECT_EQ(vendor_knowledge()->vendors.at(0).name, "Seven");

    // Many first calls at once: all get the one stored value.
    vendor_knowledge_detail::replace_document(std::nullopt);
    // Sized before the threads start, because each thread holds a reference to its own element and
    // growing the vector would invalidate it. No lock is needed, as the elements are separate and
    // are read only after the joins.
    std::vector<std::shared_ptr<const VendorKnowledge>> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = vendor_knowledge(); });
    for (auto& t : threads) t.join();
    // Comparing addresses proves that one object is shared; equal but separately built copies
    // would fail.
    for (const auto& s : seen) EXPECT_EQ(s.get(), seen.front().get());
    EXPECT_EQ(seen.front()->vendors.size(), 36u);
}

TEST(SnmpProbe, RowLimitDefaultsRaisesZeroAndCaps) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>> cases = {
        {std::nullopt, 50}, {0, 1}, {1, 1}, {200, 200}, {201, 200}, {100000, 200}};
    // The limit is held between 1 and 200: 0 is raised to 1 and 201 is cut to 200, while a missing
    // value becomes 50 and not the maximum.
    for (const auto& [given, limit] : cases) EXPECT_EQ(ToolSnmpProbe::row_limit(given), limit);
}

// A history of tool calls and their results, as a run leaves it.
std::vector<kiln_core::Message> history(const std::vector<std::pair<std::string, std::string>>& calls) {
    // Each pair becomes two messages, an assistant message with the call followed by a user
    // message with its result, so the first call is always the first element.
    std::vector<kiln_core::Message> out;
    int n = 0;
    for (const auto& [tool, result] : calls) {
        const std::string id = "call" + std::to_string(++n);
        kiln_core::AssistantMessage a;
        a.content.push_back(kiln_core::AssistantContent::tool_call(id, tool, kiln_core::Value::parse("{}")));
        out.emplace_back(std::move(a));
        kiln_core::ToolResult r;
        // The result's call id is derived from the same wire id and tool name as the call above,
        // so that the two can be matched. The counter keeps ids apart when one tool is called more
        // than once.
        r.call = kiln_core::ToolCall::from_wire(id, {tool, kiln_core::Value::parse("{}")}).id;
        r.name = tool;
        r.content.push_back(kiln_core::ToolResultContent::text(result));
        kiln_core::UserMessage u;
        u.content.emplace_back(std::move(r));
        out.emplace_back(std::move(u));
    }
    return out;
}

TEST(DiscoverLogin, TheRunCountsAsUnreachedOnlyWhenEveryLoginFailed) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string batch = "ssh_shell_exec_batch", telnet = "telnet_shell_exec_batch", probe = "snmp_probe";
    struct Case {
        const char* what;
        H calls;
        std::optional<std::string> error;
    };
    // Each row gives a whole run and the expected error, where no value means the run is not
    // counted as unreached. For the titled rows, d1's error is itself JSON, so its inner message
    // "Password rejected" is taken, and being first it wins over d2's "device not found: d2". With
    // connect text despite ok being true, the entire result is the error.
    const std::vector<Case> cases = {
        {"a failed batch alone", {{batch, R"({"ok":false,"message":"m"})"}}, "m"},
        {"then a probe reached it", {{batch, R"({"ok":false,"message":"m"})"}, {probe, R"({"device_id":"d","op":"get"})"}},
         std::nullopt},
        {"a probe failure counts for nothing", {{probe, "the tool failed: SNMP get failed: request timed out"}}, std::nullopt},
        {"ok but the connect text", {{batch, R"({"ok":true,"out":"Failed to connect ssh: refused"})"}},
         R"({"ok":true,"out":"Failed to connect ssh: refused"})"},
        {"a list whose items all failed, plain error", {{telnet, R"([{"ok":false,"error":"login incorrect"}])"}},
         "login incorrect"},
        {"an error that is JSON again", {{batch, R"([{"ok":false,"error":"{\"message\":\"inner\"}"}])"}}, "inner"},
        {"one item reached", {{batch, R"([{"ok":false,"error":"x"},{"ok":true}])"}}, std::nullopt},
        {"plain text with the telnet marker", {{telnet, "Failed to connect telnet 10.0.0.1:23"}},
         "Failed to connect telnet 10.0.0.1:23"},
        {"plain text without a marker", {{batch, "uptime: 10 days"}}, std::nullopt},
        {"no login tool", {{"web_search", R"({"ok":false,"message":"m"})"}}, std::nullopt},
        {"the titled rows a batch answers with, every one failed",
         {{batch, "===== d1 =====\n" R"({"ok":false,"error":"{\"ok\":false,\"message\":\"Password rejected\"}"})"
                  "\n===== d2 =====\n" R"({"ok":false,"error":"device not found: d2"})"}},
         "Password rejected"},
        {"titled rows, one reached", {{batch, "===== d1 =====\n" R"({"ok":false,"error":"x"})" "\n===== d2 =====\n" R"({"ok":true})"}},
         std::nullopt},
        {"a titled row cut short is text again", {{batch, "===== d1 =====\n" R"({"ok":false,"err)" "\n[hint]"}}, std::nullopt},
        {"the first failure is told", {{batch, R"({"ok":false,"message":"first"})"}, {telnet, R"({"ok":false,"message":"second"})"}},
         "first"},
    };
    for (const auto& c : cases) EXPECT_EQ(FlowJobDiscover::login_tool_error(history(c.calls)), c.error) << c.what;

    // A result whose call is unknown is skipped.
    auto orphan = history({{batch, R"({"ok":false,"message":"m"})"}});
    // Removes the assistant message and leaves its result, which still bears the batch tool's
    // name. No error is expected, so the tool is identified through the matching call and not
    // through the name on the result.
    orphan.erase(orphan.begin());
    EXPECT_EQ(FlowJobDiscover::login_tool_error(orphan), std::nullopt);
}

}  // namespace
}  // namespace velmora::test
