// The typed JSON codec: serde_json's texts, key order, defaults and forms.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/json/body.hpp"
#include "core/json/test_records.hpp"

namespace velmora::test {
namespace test_codec {

using json::DecodeError;

// Decodes `text`; returns "" on success (after `check`) or the error text.
template <class T>
std::string decode_error(std::string_view text, std::function<void(const T&)> check = {}) {
    // An empty result means success, so a table row with an empty error demands that its text
    // decodes. An exception of another type is not caught here and fails the calling test.
    try {
        T v = json::from_text<T>(text);
        if (check) check(v);
        return "";
    } catch (const DecodeError& e) {
        return e.what();
    }
}

// The keys of Model that have no default, kept without braces so that a test can put other keys
// before or after them. The text is 59 characters long, and the columns expected below depend on
// that: "{" plus this text ends at column 60.
const char* kRequired = R"("suggest_count":1,"suggest_enabled":true,"danger_words":"w")";

TEST(Decode, object_form_of_a_record) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A std::string is needed for the + chains below, because two string literals cannot be added.
    const std::string req = kRequired;
    // The columns follow fixed rules. A wrong value is reported at its last character: in
    // {"suggest_count":"5"} the value fills columns 18 to 20, so the error says 20. A duplicate is
    // reported at the end of the second key, before its value is read, and a missing field at the
    // closing brace. Missing fields are looked for after the members are read, so a bad value wins
    // over an absent key, and the first missing one in declared order is named. Keys are
    // case-sensitive: "Suggest_count" is skipped as unknown.
    const std::vector<Case> cases = {
        {"{}", "missing field `suggest_count` at line 1 column 2"},
        {R"({"suggest_count":1})", "missing field `suggest_enabled` at line 1 column 19"},
        {R"({"suggest_count":1,"suggest_count":1})", "duplicate field `suggest_count` at line 1 column 34"},
        {R"({"suggest_count":"5"})", "invalid type: string \"5\", expected i16 at line 1 column 20"},
        {R"({"suggest_count":40000})", "invalid value: integer `40000`, expected i16 at line 1 column 22"},
        {R"({"suggest_count":-40000})", "invalid value: integer `-40000`, expected i16 at line 1 column 23"},
        {R"({"suggest_count":3.0})", "invalid type: floating point `3.0`, expected i16 at line 1 column 20"},
        {R"({"suggest_count":-0})", "invalid type: floating point `-0.0`, expected i16 at line 1 column 19"},
        {R"({"suggest_count":1,"suggest_enabled":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 38"},
        {"{" + req + R"(,"danger_words":"x"})", "duplicate field `danger_words` at line 1 column 75"},
        {"{" + req + R"(,"danger_words2":null})", ""},
        {R"({"danger_words":null})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"Suggest_count":1})", "missing field `suggest_count` at line 1 column 19"},
        {"\"x\"", "invalid type: string \"x\", expected struct Model at line 1 column 3"},
        {"null", "invalid type: null, expected struct Model at line 1 column 4"},
        {"12", "invalid type: integer `12`, expected struct Model at line 1 column 2"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"{\n  \"suggest_count\": true\n}", "invalid type: boolean `true`, expected i16 at line 2 column 23"},
        // Unknown keys are skipped whatever they hold, but must be well-formed.
        {R"({"x":{"a":[1,{"b":null}],"c":"\u00e9"},)" + req + "}", ""},
        {R"({"x":[1,}, "suggest_count":1})", "expected value at line 1 column 9"},
        {"{" + req + "} x", "trailing characters at line 1 column 63"},
        {"{" + req + ",}", "trailing comma at line 1 column 62"},
        {"{" + req, "EOF while parsing an object at line 1 column 60"},
        {R"({"suggest_count" 1})", "expected `:` at line 1 column 18"},
        {R"({suggest_count:1})", "key must be a string at line 1 column 2"},
        {R"({"suggest_count":1 "a":2})", "expected `,` or `}` at line 1 column 20"},
        {R"({"suggest_count":tru})", "expected ident at line 1 column 21"},
        {R"({"suggest_count":01})", "invalid number at line 1 column 19"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<Model>(c.text), c.error) << c.text;
}

TEST(Decode, absent_keys_take_their_defaults) {
    // vision_use_cloud comes out true, so its default is one of its own and not the false that a
    // plain bool would start with.
    auto m = json::from_text<Model>(std::string("{") + kRequired + "}");
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.suggest_count, 1);
    EXPECT_FALSE(m.login_url.has_value());
    EXPECT_FALSE(m.local_shell_id.has_value());
    EXPECT_FALSE(m.index_include_tests);
    EXPECT_TRUE(m.vision_use_cloud);

    // A null id reads as its default, the empty text, while the table above refuses null for
    // danger_words: whether null is taken depends on the field.
    auto n = json::from_text<Model>(std::string(R"({"id":null,"login_url":"","local_shell_id":null,)") + kRequired + "}");
    EXPECT_EQ(n.id, "");
    EXPECT_EQ(n.login_url, std::optional<std::string>(""));  // an empty text stays a text
    EXPECT_FALSE(n.local_shell_id.has_value());
}

TEST(Decode, array_form_in_declared_order) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Defaults apply by position too, and the reported length is the index of the first element
    // that is absent and has none. For [] that is 1, since id at index 0 has a default and
    // suggest_count does not. For [null,5,true] the indexes 3 to 5 are filled in and
    // local_shell_id at index 6 is not, although the object form may leave that key out. A ninth
    // element counts as trailing characters.
    const std::vector<Case> cases = {
        {"[]", "invalid length 1, expected struct Model with 8 elements at line 1 column 2"},
        {R"([null,5,true])", "invalid length 6, expected struct Model with 8 elements at line 1 column 13"},
        {R"(["a",5,true,null,false,true,null,"w"])", ""},
        {R"(["a",5,true,null,false,true,null,"w",1])", "trailing characters at line 1 column 38"},
        {R"(["a",5,true,null,false,true,null,"w",])", "trailing comma at line 1 column 38"},
        {R"(["a","5"])", "invalid type: string \"5\", expected i16 at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<Model>(c.text), c.error) << c.text;

    EXPECT_EQ(decode_error<ReqGroupSet>(R"(["g"])"),
              "invalid length 1, expected struct ReqGroupSet with 2 elements at line 1 column 5");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(json::from_text<ReqGroupSet>(R"(["g","d"])"), (ReqGroupSet{"g", "d"}));
    EXPECT_EQ(json::from_text<ReqGroupSet>(R"({"device_id":"d","group_id":"g"})"), (ReqGroupSet{"g", "d"}));
}

TEST(Decode, nested_records_lists_and_values) {
    // An optional given as null and a list whose key is absent both decode, to no value and to an
    // empty list.
    auto d = json::from_text<ReqDevice>(R"({"device":{"id":"1","name":"n","port":22,"os":null},"jump":null})");
    EXPECT_EQ(d.device, (Device{"1", "n", 22, std::nullopt}));
    EXPECT_FALSE(d.jump.has_value());
    EXPECT_TRUE(d.group_ids.empty());

    // 65536 is one above the largest u16. It fills columns 39 to 43, and the error points at its
    // last digit.
    EXPECT_EQ(decode_error<ReqDevice>(R"({"device":{"id":"1","name":"n","port":65536}})"),
              "invalid value: integer `65536`, expected u16 at line 1 column 43");
    // The position is the closing brace of the inner record, column 31, not that of the outer one.
    EXPECT_EQ(decode_error<ReqDevice>(R"({"device":{"id":"1","name":"n"}})"),
              "missing field `port` at line 1 column 31");
    // The length is 0 here and 1 for an empty Model, because the first field of Device has no
    // default to fill in.
    EXPECT_EQ(decode_error<ReqDevice>(R"({"device":[]})"),
              "invalid length 0, expected struct Device with 4 elements at line 1 column 12");
    EXPECT_EQ(decode_error<ReqDevice>(R"({"device":{"id":"1","name":"n","port":1},"group_ids":"a"})"),
              "invalid type: string \"a\", expected a sequence at line 1 column 56");
    EXPECT_EQ(decode_error<std::vector<std::string>>(R"(["a",1])"),
              "invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(decode_error<std::vector<std::string>>(R"(["a" "b"])"), "expected `,` or `]` at line 1 column 6");

    // runId and reqId stand beside callId in the text but land two levels down, in head and
    // head.base. The unknown key "extra" is skipped even though the record has flattened parts,
    // and "questions" is kept as a tree of whatever shape was sent.
    auto q = json::from_text<RespAgentQuestion>(
        R"({"callId":"c","toolId":"ask_user","questions":[{"q":"?"}],"runId":"r","reqId":"q","extra":1})");
    EXPECT_EQ(q.questions.dump(), R"([{"q":"?"}])");
    EXPECT_EQ(q.head.run_id, "r");
    EXPECT_EQ(q.head.base.req_id, "q");
    EXPECT_FALSE(q.head.base.parent_req_id.has_value());
    EXPECT_FALSE(q.answers.has_value());
}

TEST(Decode, flattened_heads) {
    // Keys of a flattened head obey the same rules as the record's own: a missing one is reported
    // at the closing brace, a repeated one at the end of its second key.
    const std::string ok = R"("callId":"c","toolId":"t","questions":null)";
    EXPECT_EQ(decode_error<RespAgentQuestion>("{" + ok + R"(,"reqId":"q"})"),
              "missing field `runId` at line 1 column 56");
    EXPECT_EQ(decode_error<RespAgentQuestion>(R"({"toolId":"t","runId":"r","reqId":"q"})"),
              "missing field `callId` at line 1 column 38");
    EXPECT_EQ(decode_error<RespAgentQuestion>("{" + ok + R"(,"reqId":"q","reqId":"q"})"),
              "duplicate field `reqId` at line 1 column 63");
    // A record with a flattened head has no array form, as its members have no fixed positions.
    // The refusal comes before the bracket is consumed, hence column 0.
    EXPECT_EQ(decode_error<RespAgentQuestion>(R"(["c","t",null])"),
              "invalid type: sequence, expected struct RespAgentQuestion at line 1 column 0");
}

TEST(Decode, enums_by_number_and_by_name) {
    // ratio is given as the integer 1 and still reads as a double; the reverse, a float for an
    // integer field, is refused.
    auto e = json::from_text<Entry>(R"({"kind":"directory","mode":2,"stage":"memoryTrim","ratio":1,"size":0,"delta":-1})");
    EXPECT_EQ(e.kind, FileKind::Directory);
    EXPECT_EQ(e.mode, ConfirmMode::Silent);
    EXPECT_EQ(e.stage, Stage::MemoryTrim);
    EXPECT_EQ(e.ratio, 1.0);

    // The wording depends on the number of variants: a longer list is introduced by "one of",
    // while two names are joined by "or", as for Stage below.
    EXPECT_EQ(decode_error<FileKind>(R"("dir")"),
              "unknown variant `dir`, expected one of `file`, `directory`, `symlink`, `parent`, `other` at line 1 "
              "column 5");
    EXPECT_EQ(decode_error<Stage>(R"("x")"), "unknown variant `x`, expected `routing` or `memoryTrim` at line 1 column 3");
    EXPECT_EQ(decode_error<FileKind>("1"), "expected value at line 1 column 1");
    // A variant without data may also be written as an object with one key, and its value must
    // then be null.
    EXPECT_EQ(json::from_text<FileKind>(R"({"other":null})"), FileKind::Other);
    EXPECT_EQ(decode_error<FileKind>(R"({"other":1})"), "invalid type: integer `1`, expected unit at line 1 column 10");
    EXPECT_EQ(decode_error<FileKind>(R"({1:null})"),
              "invalid type: integer `1`, expected variant identifier at line 1 column 2");
    // The number is a valid i16 and fails only when matched against the enum's values. At the top
    // level that message carries no position; inside a record the same message has one.
    EXPECT_EQ(decode_error<ConfirmMode>("7"), "invalid value: 7, expected one of: 0, 1, 2");
    EXPECT_EQ(decode_error<Entry>(R"({"kind":"file","mode":3,"stage":"routing"})"),
              "invalid value: 3, expected one of: 0, 1, 2 at line 1 column 23");
    // An enum kept by number does not accept its names, so the error speaks of the underlying i16.
    EXPECT_EQ(decode_error<ConfirmMode>("\"Auto\""), "invalid type: string \"Auto\", expected i16 at line 1 column 6");
}

TEST(Decode, numbers_strings_and_nesting) {
    struct Case {
        std::string text;
        std::string value_or_error;  // dump of the value read, or the error
    };
    // Trees keep integers exact from the smallest i64 to the largest u64; one above that,
    // 18446744073709551616, turns into a float, and 1e400 is an error rather than infinity. A
    // repeated key in a tree takes the later value, where a record would refuse it, and the dump
    // lists keys sorted. Nesting is limited: 127 open brackets pass, and the 128th is refused as
    // it is opened.
    const std::vector<Case> cases = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
        {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12G4")", "invalid escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"1e400", "number out of range at line 1 column 5"},
        {"1.5e-7", "1.5e-7"},
        {"0.001", "0.001"},
        {"100.0", "100.0"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
        {std::string(127, '[') + std::string(127, ']'), std::string(127, '[') + std::string(127, ']')},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        // The dump and the error share one string, so an unexpected success and an unexpected
        // failure both show up as a plain mismatch.
        std::string got;
        try {
            got = json::Value::parse(c.text).dump();
        } catch (const DecodeError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.value_or_error) << c.text;
    }
}

TEST(Decode, integer_ranges_follow_the_field_type) {
    EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(json::from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    // A number of the right kind but out of range is an "invalid value"; a number of the wrong
    // kind is an "invalid type". So 1e3 is refused for u32 as a floating point, although it equals
    // 1000.
    EXPECT_EQ(decode_error<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
    EXPECT_EQ(decode_error<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(decode_error<std::int8_t>("128"), "invalid value: integer `128`, expected i8 at line 1 column 3");
    EXPECT_EQ(decode_error<std::uint32_t>("1e3"), "invalid type: floating point `1000.0`, expected u32 at line 1 column 3");
    // Widening from integer to double is the one conversion allowed here; text is not read as a
    // number, nor a number as a boolean.
    EXPECT_EQ(json::from_text<double>("7"), 7.0);
    EXPECT_EQ(decode_error<double>("\"7\""), "invalid type: string \"7\", expected f64 at line 1 column 3");
    EXPECT_EQ(decode_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(decode_error<json::Empty>("0"), "invalid type: integer `0`, expected unit at line 1 column 1");
}

TEST(Encode, declared_order_text_and_sorted_tree) {
    Model m;
    m.suggest_count = -3;
    m.danger_words = "rm";
    m.login_url = "";
    // The unset local_shell_id is written as null and the empty login_url as "", so a reader can
    // still tell the two apart.
    EXPECT_EQ(json::to_text(m),
              R"({"id":"","suggest_count":-3,"suggest_enabled":false,"login_url":"","index_include_tests":false,)"
              R"("vision_use_cloud":true,"local_shell_id":null,"danger_words":"rm"})");
    EXPECT_EQ(json::to_sorted_text(m),
              R"({"danger_words":"rm","id":"","index_include_tests":false,"local_shell_id":null,"login_url":"",)"
              R"("suggest_count":-3,"suggest_enabled":false,"vision_use_cloud":true})");

    // Unlike Model, this record leaves its unset optionals out. Whether an empty optional is
    // written as null or dropped is therefore a matter of the record's own description, and
    // changing it changes the text clients receive.
    RespAgentStatus s{{"r", std::nullopt}, "thinking", std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_text(s), R"({"reqId":"r","stage":"thinking"})");
    s.head.parent_req_id = "p";
    s.attempt = 2;
    s.max_attempts = 2;
    // The flattened head comes first because it is declared first, and its keys appear at the same
    // level as stage.
    EXPECT_EQ(json::to_text(s), R"({"reqId":"r","parentReqId":"p","stage":"thinking","attempt":2,"maxAttempts":2})");
    EXPECT_EQ(json::to_sorted_text(s),
              R"({"attempt":2,"maxAttempts":2,"parentReqId":"p","reqId":"r","stage":"thinking"})");

    // Empty lists vanish from the text altogether, and the last member is written under the key
    // "type".
    EXPECT_EQ(json::to_text(ReqRefs{{}, {}, "k"}), R"({"type":"k"})");
    EXPECT_EQ(json::to_text(ReqRefs{{"g"}, {}, "k"}), R"({"groups":["g"],"type":"k"})");
    // Enums are written in the form they are read in: kind and stage by name, mode as a number.
    EXPECT_EQ(json::to_text(Entry{FileKind::Symlink, ConfirmMode::Auto, Stage::MemoryTrim, 0.5, 7, -7}),
              R"({"kind":"symlink","mode":1,"stage":"memoryTrim","ratio":0.5,"size":7,"delta":-7})");
}

TEST(Encode, strings_and_floats_as_serde_json_writes_them) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> strings = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
        {"bad\xFF" "end", "\"bad\xEF\xBF\xBD" "end\""},
    };
    for (const auto& c : strings) EXPECT_EQ(json::to_text(c.in), c.out) << c.in;

    struct FloatCase {
        double in;
        std::string out;
    };
    // Whole numbers keep ".0", so they read back as floats. The notation changes at fixed sizes:
    // 1e15 is spelled out while 1e16 uses an exponent, and 0.00001 is spelled out while 0.000001
    // becomes 1e-6. Infinity has no JSON form and is written as null.
    const std::vector<FloatCase> floats = {
        {1.0, "1.0"},       {0.1, "0.1"},       {-2.5, "-2.5"},     {1e300, "1e300"},
        {1.5e-7, "1.5e-7"}, {1e16, "1e16"},     {1e15, "1000000000000000.0"},
        {123456789012345680.0, "1.2345678901234568e17"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : floats) EXPECT_EQ(json::to_text(c.in), c.out) << c.in;
}

// The direct sorted text against the text of the tree it stands for.
template <class T>
void expect_sorted_text_is_tree_text(const T& v, const std::string& label) {
    // This proves agreement between the two paths, not that either is right; the literal texts in
    // the tests above pin the wording itself.
    EXPECT_EQ(json::to_sorted_text(v), json::to_value(v).dump()) << label;
}

TEST(Encode, sorted_text_is_the_text_of_the_tree) {
    expect_sorted_text_is_tree_text(Model{}, "defaults");
    expect_sorted_text_is_tree_text(Model{"id1", -32768, true, "https://x", true, false, "sh", "rm -rf\n\"x\""},
                                    "every field set");
    expect_sorted_text_is_tree_text(RespAgentStatus{{"r", "p"}, "thinking", 2, std::nullopt}, "flattened head");
    // Members that are already trees must be sorted in with the rest, at each depth. Here "A" goes
    // before "a", and the non-ASCII key after both, by byte value.
    expect_sorted_text_is_tree_text(
        RespAgentQuestion{"c", "ask_user", json::Value::parse(R"([{"q":"a","b":{"z":1,"a":[true,null]}}])"),
                          std::nullopt, json::Value::parse(R"({"a":[1,2.5,"x"],"\u00e9":{},"A":-1})"),
                          {{"q1", std::nullopt}, "r1"}},
        "tree members and flattened records");
    std::vector<ReqDevice> devices{{{"1", "a", 22, 5}, Device{"2", "b", 0, std::nullopt}, {"g1", "g2"}}, {}};
    expect_sorted_text_is_tree_text(devices, "records in a list");
    expect_sorted_text_is_tree_text(std::vector<ReqDevice>{}, "empty list");
    // The std::map hands its keys over in raw byte order, with the empty key first. The NaN and
    // infinite ratios must come out alike on both paths.
    std::map<std::string, Entry> map{
        {"b", {}},
        {"\xC3\xA9", {FileKind::Parent, ConfirmMode::Silent, Stage::MemoryTrim, -1e-9, UINT64_MAX, INT64_MIN}},
        {"a\"\n", {FileKind::Other, ConfirmMode::Auto, Stage::Routing, 0.1, 0, -1}},
        {"", {FileKind::File, ConfirmMode::Manual, Stage::Routing, std::numeric_limits<double>::quiet_NaN(), 1, 1}},
        {"inf", {FileKind::File, ConfirmMode::Manual, Stage::Routing, -std::numeric_limits<double>::infinity(), 1, 1}},
    };
    expect_sorted_text_is_tree_text(map, "map of records, escaped keys, non-finite numbers");
    expect_sorted_text_is_tree_text(ReqRefs{{}, {"/x"}, "k"}, "renamed key, an empty list left out");
    // As a double, 0.1f is 0.10000000149011612. A writer that printed the shortest float text,
    // 0.1, would differ from a tree that holds doubles.
    expect_sorted_text_is_tree_text(std::vector<float>{1.0f / 3.0f, 0.1f, 100.0f,
                                                       std::numeric_limits<float>::infinity()},
                                    "floats widened as a tree widens them");

    // Keys in any order, escaped, non-ASCII, invalid UTF-8 and repeated,
    // written token by token into both writers.
    auto tokens = [](json::Writer& w) {
        w.begin_object();
        std::int64_t at = 0;
        // Keys have to be ordered by their raw bytes, not by their escaped text. The raw byte 0x01
        // sorts before "A", but its escape starts with a backslash, 0x5c, which sorts after "A",
        // 0x41. The literal "\x01" is split from "ctl" because c is a hex digit too.
        for (std::string_view k : {"z", "\x01" "ctl", "b\"q", "\xC3\xA9", "\xFF", "A", "", "b", "z"}) {
            w.key(k);
            // This value is an object whose own keys, y and x, are out of order as well, so
            // sorting must work inside a member that is itself moved.
            if (k == "b") {
                w.begin_object();
                w.key("y");
                w.begin_array();
                w.begin_object();
                w.end_object();
                // The length of 5 is given because the text holds a NUL, which would otherwise cut
                // it short.
                w.string(std::string("nul\0\x7f", 5));
                w.end_array();
                w.key("x");
                // Negative zero shows whether both paths treat the sign alike.
                w.float32(-0.0f);
                w.end_object();
            } else {
                // The first "z" is at 0 and gets -3, the last is at 8 and gets 5. Both writers
                // must settle on the same one of the two.
                w.int64(at - 3);  // the repeated key's two values differ
            }
            ++at;
        }
        w.end_object();
    };
    // The writer appends to this string, so the string has to be declared first and outlive it. No
    // closing call is made: the text must be complete once the outermost object ends.
    std::string direct;
    json::SortedTextWriter sorted(direct);
    tokens(sorted);
    json::TreeWriter tree;
    tokens(tree);
    EXPECT_EQ(direct, tree.take().dump());
}

TEST(Codec, round_trips_through_text_and_tree) {
    // 32767 is the top of the i16 range, and the line break and quotes in the last field go
    // through escaping and back.
    Model m{"id1", 32767, true, "https://x", true, false, "sh", "rm -rf\n\"x\""};
    EXPECT_EQ(json::from_text<Model>(json::to_text(m)), m);
    EXPECT_EQ(json::from_value<Model>(json::to_value(m)), m);

    RespAgentQuestion q{"c", "ask_user", json::Value::parse(R"([{"q":"a"}])"), "answered",
                        json::Value::parse(R"({"a":[1,2.5,"x"]})"), {{"q1", "p1"}, "r1"}};
    EXPECT_EQ(json::from_text<RespAgentQuestion>(json::to_text(q)), q);
    EXPECT_EQ(json::from_value<RespAgentQuestion>(json::to_value(q)), q);

    // The second entry is a default record, so absent optionals and an empty list must survive the
    // trip as well.
    std::vector<ReqDevice> list{{{"1", "a", 22, 5}, Device{"2", "b", 0, std::nullopt}, {"g1", "g2"}}, {}};
    EXPECT_EQ(json::from_text<std::vector<ReqDevice>>(json::to_text(list)), list);
    // UINT64_MAX and INT64_MIN return unchanged only if integers never pass through a double,
    // which has 53 bits of precision.
    std::map<std::string, Entry> map{{"b", {}}, {"a", {FileKind::Parent, ConfirmMode::Silent, Stage::Routing, -1e-9, UINT64_MAX, INT64_MIN}}};
    EXPECT_EQ((json::from_text<std::map<std::string, Entry>>(json::to_text(map))), map);
}

TEST(Decode, from_a_tree_with_bare_messages) {
    struct Case {
        std::string tree;
        std::string error;
    };
    // A tree has no lines or columns, so the messages are those of the text decoder without their
    // position. One case differs in more than that: nine elements are an invalid length here,
    // whereas in text the ninth is reported as trailing characters.
    const std::vector<Case> cases = {
        {"{}", "missing field `suggest_count`"},
        {R"({"suggest_count":"x"})", "invalid type: string \"x\", expected i16"},
        {R"({"suggest_count":40000})", "invalid value: integer `40000`, expected i16"},
        {R"({"suggest_count":1.5})", "invalid type: floating point `1.5`, expected i16"},
        {R"("x")", "invalid type: string \"x\", expected struct Model"},
        {"null", "invalid type: null, expected struct Model"},
        {"[]", "invalid length 1, expected struct Model with 8 elements"},
        {R"(["",1,true,null,false,true,null,"w",9])", "invalid length 9, expected fewer elements in array"},
        {R"(["",1,true,null,false,true,null,"w"])", ""},
    };
    for (const auto& c : cases) {
        // Stays empty when decoding succeeds, which is what the last row expects.
        std::string got;
        try {
            json::from_value<Model>(json::Value::parse(c.tree));
        } catch (const DecodeError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.error) << c.tree;
    }
}

// A decode error may quote a password from the request: its log form says
// what kind of value was found, never the value, through any context added.
TEST(Decode, log_form_leaves_the_found_value_out) {
    struct Case {
        std::string text;
        bool tree;
        std::string log;
    };
    // The position stays in the log form when the text path supplies one; rows marked as tree have
    // none. 4242424242 appears twice to cover both messages: as a name it is the wrong type, as a
    // port the right type but out of range.
    const std::vector<Case> cases = {
        {R"({"device":{"id":"a","name":"n","port":"s3cr3t-pw","os":null}})", false,
         "invalid type: string, expected u16 at line 1 column 49"},
        {R"({"device":{"id":"a","name":4242424242,"port":22,"os":null}})", false,
         "invalid type: integer, expected a string at line 1 column 37"},
        {R"({"device":{"id":"a","name":"n","port":4242424242,"os":null}})", false,
         "invalid value: integer, expected u16 at line 1 column 48"},
        {R"({"device":{"id":"a","name":true,"port":1,"os":null}})", false,
         "invalid type: boolean, expected a string at line 1 column 31"},
        {R"({"device":{"id":"a","name":"n","port":1.25,"os":null}})", true, "invalid type: floating point, expected u16"},
        {R"({"device":"s3cr3t-pw"})", true, "invalid type: string, expected struct Device"},
    };
    for (const auto& c : cases) {
        try {
            if (c.tree) json::from_value<ReqDevice>(json::Value::parse(c.text));
            else json::from_text<ReqDevice>(c.text);
            // Without this a text that decoded by mistake would pass unnoticed, since the checks
            // sit in the catch block.
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.loggable(), c.log) << c.text;
            // Adding context must not bring the value back: the log form of the wrapper is its own
            // text, then the log form of the cause.
            const Error wrapped("save device", e);
            EXPECT_EQ(loggable(wrapped), "save device: " + c.log);
            // The caller's answer keeps the value it sent.
            EXPECT_NE(wrapped.detailed(), wrapped.loggable());
        }
    }
    // Two other messages that quote their input: an unknown variant puts the found word in
    // backticks, and a variant without data names the payload it was given.
    for (auto text : {R"("dir")", R"({"other":"s3cr3t-pw"})"}) {
        try {
            json::from_text<FileKind>(text);
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.loggable().find("s3cr3t-pw"), std::string::npos) << e.loggable();
            EXPECT_EQ(e.loggable().find("`dir`"), std::string::npos) << e.loggable();
        }
    }
    try {
        json::from_text<ConfirmMode>("7");
    } catch (const DecodeError& e) {
        // The plain message reads "invalid value: 7"; here the number gives way to its kind, while
        // the list of allowed values may stay.
        EXPECT_EQ(e.loggable(), "invalid value: integer, expected one of: 0, 1, 2");
    }
}

TEST(Body, refusals_of_the_http_layer) {
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;  // 0: decodes
        std::string text;
    };
    const std::string json_ct = "application/json";
    // The content type is judged before the body, so "{}" without one gets 415 and not a complaint
    // about fields. Case and parameters are ignored and a +json suffix is accepted. After that,
    // text that is not well-formed JSON gets 400, and well-formed JSON of the wrong shape gets
    // 422. Trailing characters count as malformed, even when a complete record stands before them.
    const std::vector<Case> cases = {
        {"text/plain", R"({"group_id":"g","device_id":"d"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"Application/JSON; charset=utf-8", R"({"group_id":"g","device_id":"d"})", 0, ""},
        {"application/vnd.api+json", R"({"group_id":"g","device_id":"d"})", 0, ""},
        {json_ct, R"({"group_id":"g")", 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 15"},
        {json_ct, R"({"group_id":)", 400,
         "Failed to parse the request body as JSON: group_id: EOF while parsing a value at line 1 column 12"},
        {json_ct, R"({"group_id":"g","device_id":"d"} [])", 400,
         "Failed to parse the request body as JSON: trailing characters at line 1 column 34"},
        {json_ct, R"({"group_id":"g"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `device_id` at line 1 column 16"},
        {json_ct, R"({"group_id":"g","group_id":"g"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `group_id` at line 1 column 26"},
        {json_ct, R"(["g"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct ReqGroupSet "
         "with 2 elements at line 1 column 5"},
        {json_ct, R"({"group_id":1})", 422,
         "Failed to deserialize the JSON body into the target type: group_id: invalid type: integer `1`, expected "
         "a string at line 1 column 13"},
        {json_ct, "true", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: boolean `true`, expected struct "
         "ReqGroupSet at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto res = json::decode_body<ReqGroupSet>(c.content_type, c.body);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<ReqGroupSet>(res)) << c.body;
            EXPECT_EQ(std::get<ReqGroupSet>(res), (ReqGroupSet{"g", "d"}));
            continue;
        }
        // An ASSERT, because std::get on the other alternative would throw and hide which body was
        // at fault.
        ASSERT_TRUE(std::holds_alternative<json::BodyRejection>(res)) << c.body;
        EXPECT_EQ(std::get<json::BodyRejection>(res).status, c.status) << c.body;
        EXPECT_EQ(std::get<json::BodyRejection>(res).text, c.text) << c.body;
    }
}

TEST(Body, paths_name_the_failing_value) {
    struct Case {
        std::string body;
        std::string text;
    };
    // A path joins keys with dots and puts list indexes in brackets. A missing field has no value
    // to point at, so the path ends at the record that lacks it. Inside an unknown key the path
    // stops at that key: the fault in the last row lies in x.y[1], yet just "x" is named, because
    // skipped content is not tracked.
    const std::vector<Case> nested = {
        {R"({"device":{"id":5}})", "device.id: invalid type: integer `5`, expected a string at line 1 column 17"},
        {R"({"device":{"id":"1"}})", "device: missing field `name` at line 1 column 20"},
        {R"({"device":{"id":"1","name":"n","port":1},"group_ids":["a",2]})",
         "group_ids[1]: invalid type: integer `2`, expected a string at line 1 column 59"},
        {R"({"device":{"id":"1","name":"n","port":1},"x":{"y":[1,tru]}})", "x: expected ident at line 1 column 57"},
    };
    for (const auto& c : nested) {
        auto res = json::decode_body<ReqDevice>("application/json", c.body);
        ASSERT_TRUE(std::holds_alternative<json::BodyRejection>(res)) << c.body;
        const auto& r = std::get<json::BodyRejection>(res);
        // Cuts the fixed opening, which differs between the 400 and 422 rows, at the first ": ".
        // The path's own colon comes later and is kept.
        const std::string text = r.text.substr(r.text.find(": ") + 2);
        EXPECT_EQ(text, c.text) << c.body;
    }
    // With a list at the top there is no key to start from, so the path begins with the index:
    // [0].suggest_count.
    auto batch = json::decode_body<std::vector<Model>>("application/json", R"([{"suggest_count":"x"}])");
    ASSERT_TRUE(std::holds_alternative<json::BodyRejection>(batch));
    EXPECT_EQ(std::get<json::BodyRejection>(batch).text,
              "Failed to deserialize the JSON body into the target type: [0].suggest_count: invalid type: string "
              "\"x\", expected i16 at line 1 column 21");
    auto element = json::decode_body<std::vector<Model>>("application/json", R"([{}])");
    EXPECT_EQ(std::get<json::BodyRejection>(element).text,
              "Failed to deserialize the JSON body into the target type: [0]: missing field `suggest_count` at line 1 "
              "column 3");
    // The top-level value itself is wrong, so no path precedes the message, and the refusal comes
    // before the brace is consumed, hence column 0.
    auto not_list = json::decode_body<std::vector<Model>>("application/json", R"({})");
    EXPECT_EQ(std::get<json::BodyRejection>(not_list).text,
              "Failed to deserialize the JSON body into the target type: invalid type: map, expected a sequence at "
              "line 1 column 0");
}

}  // namespace
}  // namespace velmora::test
