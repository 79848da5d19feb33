// The stored JSON of chat messages: what is written reads back equal, and bad
// rows fail as a whole with the texts the stored format promises.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kiln/core/completion/message.hpp"
#include "kiln/core/id.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/tool.hpp"

namespace velmora::kiln_core {
namespace message_json_test {

// Builds messages in memory, writes them as JSON and reads JSON rows back, comparing both
// directions with literals; the later tests check the value types, JSON helpers and tool outputs
// that messages rest on. The builders obj, text and call turn short literals into values, and
// every_alternative supplies the list for the round trip. The write test pins the exact text, the
// read test pins the wider set of shapes the reader accepts, and the bad-row test pins its
// refusals. Each test builds its own values, so none depends on another having run first.
Value obj(const char* text) { return Value::parse(text); }

// A null params leaves additional_params absent. Otherwise params must be the text of a JSON
// object, because extra fields of a text part refuse other shapes such as [].
Text text(std::string s, const char* params = nullptr) {
    Text t{std::move(s), std::nullopt};
    if (params) t.additional_params = AdditionalParams::make(obj(params));
    return t;
}

// The id must not be empty, since ToolCallId::from throws on "". args is JSON text, so "null"
// gives a null value and "1" a number, not strings.
ToolCall call(const char* id, const char* name, const char* args) {
    return ToolCall::make(ToolCallId::from(id), ToolFunction{name, obj(args)});
}

// Every alternative, null-written keys and extra fields, in one list of messages.
std::vector<Message> every_alternative() {
    // Sets the optional members that call leaves alone. additional_params is an array here on
    // purpose: a tool call takes any JSON in that place, while a text part insists on an object.
    ToolCall full = call("c1", "read", R"({"path":"/etc"})");
    full.provider = ProviderCallId{"call_9", "item_3"};
    full.signature = "sig";
    full.additional_params = obj("[1,2]");
    // Null arguments have to come back as null. They are not the same as an absent arguments key,
    // which the reader refuses.
    ToolCall bare = call("c2", "ls", "null");

    // Holds plain, encrypted, redacted and summary parts in one value, with the plain kind both
    // with and without its second argument, so a reader that mixes up two tags breaks equality.
    Reasoning r{std::nullopt,
                {ReasoningContent::plain("think", "s1"), ReasoningContent::plain("more"),
                 ReasoningContent::encrypted("enc"), ReasoningContent::redacted("red"),
                 ReasoningContent::summary("sum")}};
    // The extra keys are given as b before a, so the form with sorted keys must still compare
    // equal to this value.
    Image png{DocumentSourceKind::base64("iVBO"), ImageMediaType::PNG, ImageDetail::High,
              AdditionalParams::make(obj(R"({"b":1,"a":[true]})"))};
    // The bytes 0 and 255 are the ends of the range a raw element may have; the bad rows show 256
    // being refused.
    Image raw{DocumentSourceKind::raw({0, 127, 255}), std::nullopt, std::nullopt, std::nullopt};
    // The result keeps two ids apart, its own call id and the provider's. The JSON null part must
    // survive as a part whose value is null, not vanish.
    ToolResult result{ToolCallId::from("c1"), ProviderCallId{"call_9", std::nullopt}, "read",
                      {ToolResultContent::text("ok"), ToolResultContent::json(Value()),
                       ToolResultContent::json(obj(R"({"n":1})")), Image{DocumentSourceKind::url("http://x/y.png")}}};
    // The nearly empty entries matter most: an empty system text, a user message with no parts, a
    // tool result without content, and a Reasoning whose id is "" where r has none. A reader that
    // turned "" into absent would fail on them. The id " " shows that blank is allowed and just
    // the empty string is refused.
    return {
        Message::system("be brief"),
        Message::system(""),
        Message::user(""),
        UserMessage{},
        UserMessage{{text("hi", R"({"cache":{"ttl":5}})"), result,
                     ToolResult{ToolCallId::from(" "), std::nullopt, "empty", {}}, png,
                     Audio{DocumentSourceKind::file_id("f-1"), AudioMediaType::PCM16, std::nullopt},
                     Video{DocumentSourceKind::string("frames"), VideoMediaType::WEBM, std::nullopt},
                     Document{DocumentSourceKind::unknown(), DocumentMediaType::Javascript, std::nullopt}}},
        AssistantMessage{},
        AssistantMessage{"msg_1", {text("a"), full, bare, r, Reasoning{"", {}}, raw}},
    };
}

// Compares messages, not texts, so this test says nothing about key order; the literal rows of the
// next test do that.
TEST(MessageJson, every_alternative_round_trips_in_text_and_tree_forms) {
    for (const Message& m : every_alternative()) {
        const std::string text = json::to_text(m);
        SCOPED_TRACE(text);
        EXPECT_EQ(json::from_text<Message>(text), m);
        // The chat memory keeps messages as trees (keys sorted): they read back too.
        EXPECT_EQ(json::from_value<Message>(json::to_value(m)), m);
        // Sorting puts "content" before "role" and "text" before "type", so the reader meets the
        // data before the tag that says how to read it.
        EXPECT_EQ(json::from_text<Message>(json::to_sorted_text(m)), m);
    }
}

// Pins which absent values are written as null and which keys are dropped. The assistant id, the
// reasoning id and a call's signature and additional_params appear as null; a call's provider, a
// text's extra fields and an image's media type and detail are left out. A JSON null inside a tool
// result is real data, so its "value" key stays.
TEST(MessageJson, writes_tag_first_null_keys_and_leaves_out_absent_ones) {
    struct Case {
        Message message;
        const char* text;
    };
    const Case cases[] = {
        {Message::user("hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
        {AssistantMessage{}, R"({"role":"assistant","id":null,"content":[]})"},
        {AssistantMessage{std::nullopt, {call("c", "f", "{}")}},
         R"({"role":"assistant","id":null,"content":[{"type":"toolcall","id":"c","function":{"name":"f","arguments":{}},"signature":null,"additional_params":null}]})"},
        {AssistantMessage{std::nullopt, {Reasoning::make("t")}},
         R"({"role":"assistant","id":null,"content":[{"type":"reasoning","id":null,"content":[{"type":"text","content":{"text":"t"}}]}]})"},
        {UserMessage{{Image{DocumentSourceKind::unknown()}}},
         R"({"role":"user","content":[{"type":"image","data":{"type":"unknown"}}]})"},
        {UserMessage{{ToolResult{ToolCallId::from("c"), std::nullopt, "n", {ToolResultContent::json(Value())}}}},
         R"({"role":"user","content":[{"type":"toolresult","call":"c","name":"n","content":[{"type":"json","value":null}]}]})"},
    };
    // Compares whole texts, so a changed key order fails here even though the reader would accept
    // it.
    for (const auto& c : cases) EXPECT_EQ(json::to_text(c.message), c.text);
}

// The reader takes more shapes than the writer makes. In a positional row the tag comes first and
// the fields follow in order, so ["assistant",null,[]] is a null id and then no parts. An integer
// tag counts within its own list: 1 is a tool result in user content, a tool call in assistant
// content and encrypted in reasoning.
TEST(MessageJson, reads_other_orders_positional_forms_integer_tags_and_absent_optionals) {
    struct Case {
        const char* text;
        Message expected;
    };
    // Expected value for the row that has both a stray "call_id":"zz" and a provider object. The
    // stray key is skipped as unknown, "p" comes from the provider object, and its empty item_id
    // reads as absent.
    ToolCall with_item = call("c", "f", "1");
    with_item.provider = ProviderCallId{"p", std::nullopt};
    // Extra fields given as {} or null both read as none, so these rows equal a plain
    // Message::user("hi").
    const Case cases[] = {
        // tag last, unknown keys skipped at every level
        {R"({"content":[{"text":"hi","x":1,"type":"text"}],"extra":true,"role":"user"})", Message::user("hi")},
        {R"({"role":"assistant","content":[]})", AssistantMessage{}},
        {R"(["user",[["text","hi"]]])", Message::user("hi")},
        {R"(["assistant",null,[]])", AssistantMessage{}},
        {R"({"role":"user","content":[{"type":0,"text":"hi","additional_params":{}}]})", Message::user("hi")},
        {R"({"role":"user","content":[{"type":0,"text":"hi","additional_params":null}]})", Message::user("hi")},
        {R"({"role":"user","content":[{"type":1,"call":"c","provider":null,"name":"n","content":[]}]})",
         UserMessage{{ToolResult{ToolCallId::from("c"), std::nullopt, "n", {}}}}},
        {R"({"role":"assistant","content":[{"type":1,"id":"c","call_id":"zz","provider":{"call_id":"p","item_id":""},"function":{"arguments":1,"name":"f"}}]})",
         AssistantMessage{std::nullopt, {with_item}}},
        {R"({"role":"assistant","content":[{"type":"reasoning","content":[{"content":"e","type":1},[3,"s"]]}]})",
         AssistantMessage{std::nullopt, {Reasoning{std::nullopt, {ReasoningContent::encrypted("e"), ReasoningContent::summary("s")}}}}},
        {R"({"role":"user","content":[{"type":"image","data":["url","u"],"media_type":null,"detail":null}]})",
         UserMessage{{Image{DocumentSourceKind::url("u")}}}},
        {R"({"role":"user","content":[{"type":"image","data":{"value":"u","type":"url"}}]})",
         UserMessage{{Image{DocumentSourceKind::url("u")}}}},
        {R"({"role":"user","content":[["image",{"type":"unknown","value":null},"gif","low"]]})",
         UserMessage{{Image{DocumentSourceKind::unknown(), ImageMediaType::GIF, ImageDetail::Low}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Catching here reports a throwing row under its own trace and lets the loop go on to the
        // rows after it.
        try {
            EXPECT_EQ(json::from_text<Message>(c.text), c.expected);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// A row with one bad part must throw as a whole and not yield a message without that part.
TEST(MessageJson, bad_rows_fail_whole_with_the_stored_format_texts) {
    struct Case {
        const char* text;
        const char* error;  // a part of the error text
    };
    // Lengths in the errors leave out the tag: ["user"] has length 0 and
    // ["image",["url","u"],null] has length 2 of 4. Names are matched by exact case, so "Role"
    // counts as no role at all. A role must be a string, while a part's type may be an index from
    // 0 to 5 for users and 0 to 3 for assistants. A repeated "content" is caught even when both
    // copies stand before the role.
    const Case cases[] = {
        {R"({"content":"x"})", "missing field `role`"},
        {R"({"Role":"user","content":[]})", "missing field `role`"},
        {R"({"role":"tool","content":[]})", "unknown variant `tool`, expected one of `system`, `user`, `assistant`"},
        {R"({"role":"User","content":[]})", "unknown variant `User`"},
        {R"({"role":1,"content":[]})", "expected variant identifier"},
        {R"({"role":"user","content":"hi"})", "invalid type: string \"hi\", expected a sequence"},
        {R"({"role":"system","content":["hi"]})", "invalid type: sequence, expected a string"},
        {R"({"role":"user"})", "missing field `content`"},
        {R"({"role":"user","role":"user","content":[]})", "duplicate field `role`"},
        {R"({"role":"user","content":[],"content":[]})", "duplicate field `content`"},
        {R"({"content":[],"content":[],"role":"user"})", "duplicate field `content`"},
        {R"("hi")", "expected internally tagged enum Message"},
        {R"(["user"])", "invalid length 0, expected struct variant Message::User with 1 element"},
        {R"(["assistant",null])", "invalid length 1, expected struct variant Message::Assistant with 2 elements"},
        {R"({"role":"user","content":[{"text":"x"}]})", "missing field `type`"},
        {R"({"role":"user","content":[{"type":"Text","text":"x"}]})", "unknown variant `Text`, expected one of `text`, `toolresult`, `image`, `audio`, `video`, `document`"},
        {R"({"role":"user","content":[{"type":6,"text":"x"}]})", "expected variant index 0 <= i < 6"},
        {R"({"role":"user","content":[{"type":"text","text":"x","text":"y"}]})", "duplicate field `text`"},
        {R"({"role":"user","content":[{"type":"text"}]})", "missing field `text`"},
        {R"({"role":"user","content":[{"type":"text","text":"x","additional_params":[]}]})", "`additional_params` must be a JSON object (or null)"},
        {R"({"role":"user","content":[{"type":"toolresult","call":"","name":"n","content":[]}]})", "a tool-call identifier cannot be the empty string; absence is `None` or a minted id"},
        {R"({"role":"user","content":[{"type":"toolresult","call":"c","content":[]}]})", "missing field `name`"},
        {R"({"role":"user","content":[{"type":"toolresult","call":"c","name":"n","content":[{"type":"json"}]}]})", "missing field `value`"},
        {R"({"role":"assistant","content":[{"type":"ToolCall"}]})", "unknown variant `ToolCall`, expected one of `text`, `toolcall`, `reasoning`, `image`"},
        {R"({"role":"assistant","content":[{"type":4}]})", "expected variant index 0 <= i < 4"},
        {R"({"role":"assistant","content":[{"type":"toolcall","id":"","function":{"name":"f","arguments":1}}]})", "a tool-call identifier cannot be the empty string"},
        {R"({"role":"assistant","content":[{"type":"toolcall","id":"c","provider":{"call_id":""},"function":{"name":"f","arguments":1}}]})", "a tool-call identifier cannot be the empty string"},
        {R"({"role":"assistant","content":[{"type":"toolcall","id":"c","function":{"name":"f"}}]})", "missing field `arguments`"},
        {R"({"role":"assistant","content":[{"type":"toolcall","id":"c","function":"f"}]})", "expected struct ToolFunction"},
        {R"({"role":"assistant","content":[{"type":"reasoning","content":[{"type":"text","content":"x"}]}]})", "expected struct variant ReasoningContent::Text"},
        {R"({"role":"assistant","content":[{"type":"reasoning","content":["x"]}]})", "expected adjacently tagged enum ReasoningContent"},
        {R"({"role":"assistant","content":[{"type":"reasoning","content":[{"type":"redacted","content":{}}]}]})", "missing field `data`"},
        {R"({"role":"user","content":[{"type":"image","data":{"type":"url"}}]})", "missing field `value`"},
        {R"({"role":"user","content":[{"type":"image","data":{"type":"file_id","value":"x"}}]})", "unknown variant `file_id`, expected one of `url`, `base64`, `fileId`, `raw`, `string`, `unknown`"},
        {R"({"role":"user","content":[{"type":"image","data":{"type":"raw","value":[256]}}]})", "invalid value: integer `256`, expected u8"},
        {R"({"role":"user","content":[{"type":"image","data":"u"}]})", "expected adjacently tagged enum DocumentSourceKind"},
        {R"({"role":"user","content":[{"type":"image","data":{"type":"url","value":"u"},"media_type":"jpg"}]})", "unknown variant `jpg`"},
        {R"({"role":"user","content":[{"type":"image","data":{"type":"url","value":"u"},"media_type":"PNG"}]})", "unknown variant `PNG`"},
        {R"({"role":"user","content":[["image",["url","u"],null]]})", "invalid length 2, expected struct Image with 4 elements"},
        {R"({"role":"user","content":[["audio",["url","u"]]]})", "invalid length 1, expected struct Audio with 3 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // Reaching the next line means the bad row was accepted, so the failure prints what
            // was made of it.
            auto m = json::from_text<Message>(c.text);
            ADD_FAILURE() << "read " << json::to_text(m);
        } catch (const json::DecodeError& e) {
            // A substring search, so text around the pinned part may change. Just DecodeError is
            // caught, which means the rows with an empty id must surface as that type too; another
            // exception would end the test at that row.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// Covers the ids a message carries and the texts derived from its parts.
TEST(MessageModel, ids_wire_ids_and_reasoning_text) {
    const std::string id = id::generate();
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(id.find_first_not_of(id::kAlphabet), std::string::npos);
    // Two ids made in a row must differ, or calls minted in one reply could not be told apart.
    EXPECT_NE(id, id::generate());
    EXPECT_THROW(ToolCallId::from(""), EmptyToolCallId);

    // An empty wire id gets a freshly minted 21-character id and no provider, so a minted id is
    // not mistaken for one the vendor sent.
    ToolCall minted = ToolCall::from_wire("", ToolFunction{"f", Value()});
    EXPECT_EQ(minted.id.str().size(), 21u);
    EXPECT_FALSE(minted.provider);
    ToolCall vendor = ToolCall::from_wire("call_1", ToolFunction{"f", Value()});
    EXPECT_EQ(vendor.id.str(), "call_1");
    // Renaming the local id must not change what goes back on the wire: wire_call_id still answers
    // "call_1" from the provider id.
    vendor.id = ToolCallId::from("mine");
    EXPECT_EQ(vendor.wire_call_id(), "call_1");
    ToolResult res{ToolCallId::from("c"), ProviderCallId{"p", std::nullopt}, "n", {}};
    EXPECT_EQ(res.wire_call_id(), "p");
    // Without a provider id the wire id falls back to the result's own call id, here from "p" to
    // "c".
    res.provider.reset();
    EXPECT_EQ(res.wire_call_id(), "c");

    using W = std::optional<std::string_view>;
    EXPECT_EQ(ProviderCallId::from_optional_wire(W("a"), W("b")), (ProviderCallId{"a", "b"}));
    // An empty first id counts as absent and the second moves into its place, giving {"b", none}.
    // With both empty there is no provider id at all.
    EXPECT_EQ(ProviderCallId::from_optional_wire(W(""), W("b")), (ProviderCallId{"b", std::nullopt}));
    EXPECT_EQ(ProviderCallId::from_optional_wire(W(""), W("")), std::nullopt);

    Reasoning r{std::nullopt, {ReasoningContent::plain("a"), ReasoningContent::encrypted("x"), ReasoningContent::plain(""),
                               ReasoningContent::summary("s")}};
    // The readable parts are joined by newlines: "a", "" and "s" give "a\n\ns". The empty part
    // still takes its separator, while the encrypted one adds neither text nor newline.
    EXPECT_EQ(r.display_text(), "a\n\ns");
    EXPECT_EQ((Reasoning{std::nullopt, {ReasoningContent::encrypted("x")}}).display_text(), "");

    // rag_text passes over the image and returns the first text without joining the second to it.
    Message m = UserMessage{{Image{}, text("first"), text("second")}};
    EXPECT_EQ(m.rag_text(), "first");
    EXPECT_EQ(Message::system("s").rag_text(), std::nullopt);
    // The order of parts belongs to equality.
    EXPECT_NE(Message(UserMessage{{text("a"), text("b")}}), Message(UserMessage{{text("b"), text("a")}}));
    EXPECT_STREQ(MessageError("no parts").what(), "Message conversion error: no parts");
}

TEST(MessageModel, extra_fields_merge_and_entries) {
    auto base = AdditionalParams::make(obj(R"({"a":[1],"o":{"x":1,"keep":true},"s":1,"arr":[1]})"));
    // The merge changes base in place and goes by the shape of both sides. Two arrays are joined,
    // [1] and [2] to [1,2]; two objects merge key by key, so "keep" survives; otherwise the new
    // value wins, even when it is null or, as for "arr", of another shape.
    base->merge(*AdditionalParams::make(obj(R"({"a":[2],"o":{"x":2},"s":null,"arr":{"k":1}})")));
    EXPECT_EQ(base->value(), obj(R"({"a":[1,2],"o":{"x":2,"keep":true},"s":null,"arr":{"k":1}})"));

    // The later entry wins for a repeated key, so b ends as 3 and not 1.
    auto e = AdditionalParams::from_entries({{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}});
    EXPECT_EQ(json::to_text(e->value()), R"({"a":2,"b":3})");
    EXPECT_FALSE(AdditionalParams::from_entries({}));
    // An empty object means no extra fields, null is not a rejection, and a value of the wrong
    // shape such as [1] is handed back in rejected so the caller can still use it.
    EXPECT_FALSE(AdditionalParams::try_from_value(obj("{}")).params);
    EXPECT_FALSE(AdditionalParams::try_from_value(Value()).rejected);
    EXPECT_EQ(AdditionalParams::try_from_value(obj("[1]")).rejected, obj("[1]"));
    EXPECT_EQ(image_media_type_from_mime("image/svg+xml"), ImageMediaType::SVG);
    // Media types are matched exactly: near spellings such as image/svg and image/jpg give no
    // type.
    EXPECT_EQ(image_media_type_from_mime("image/svg"), std::nullopt);
    EXPECT_EQ(image_media_type_from_mime("image/jpg"), std::nullopt);
    EXPECT_EQ(mime_type(AudioMediaType::MP3), "audio/mp3");
    EXPECT_EQ(DocumentSourceKind::raw({1, 2}).diagnostic(), "Raw([1, 2])");
    EXPECT_EQ(DocumentSourceKind::url("u").diagnostic(), "Url(\"u\")");
    // Base64 data is compared as written, so a difference in padding alone makes two images
    // unequal.
    EXPECT_NE(Image{DocumentSourceKind::base64("QQ==")}, Image{DocumentSourceKind::base64("QQ")});
}

TEST(JsonUtils, vendor_shapes) {
    using namespace json_utils;
    // Blank arguments mean an empty object. The next input is blank too but made of non-ASCII
    // bytes, so trimming ASCII spaces alone would not be enough.
    EXPECT_EQ(parse_tool_arguments(" \n\t"), obj("{}"));
    EXPECT_EQ(parse_tool_arguments("\xc2\xa0\xe3\x80\x80"), obj("{}"));
    // A literal null is kept, unlike blank input, and text after a complete value is an error.
    EXPECT_TRUE(parse_tool_arguments("null").is_null());
    EXPECT_THROW(parse_tool_arguments(R"({"a":1} x)"), json::DecodeError);
    // For a JSON string, value_to_json_string gives the bare content, one quote character here,
    // while serialize_json_value keeps the quotes and the escape.
    EXPECT_EQ(value_to_json_string(obj(R"("\"")")), "\"");
    EXPECT_EQ(serialize_json_value(obj(R"("\"")")), R"("\"")");
    // This merge is shallow, unlike the one on AdditionalParams: the new "a" replaces the old one
    // and "x" is lost. A base that is null stays null.
    EXPECT_EQ(merge(obj(R"({"a":{"x":1},"b":1})"), obj(R"({"a":{"y":2}})")), obj(R"({"a":{"y":2},"b":1})"));
    EXPECT_TRUE(merge(Value(), obj(R"({"a":1})")).is_null());

    std::string out;
    json::TextWriter w(out);
    // Null is written as the string "{}", so the other side finds an object when it parses the
    // string.
    stringified_json::serialize(w, Value());
    EXPECT_EQ(out, R"("{}")");

    // The readers fill an out value from inside r.run, so this wrapper lets each check be a single
    // expression.
    auto read = [](const char* text, auto fn) {
        Value v;
        json::TextReader r(text);
        r.run([&] { fn(r, v); });
        return v;
    };
    EXPECT_EQ(read(R"("{\"a\":1}")", stringified_json::deserialize), obj(R"({"a":1})"));
    // The strict reader wants a string holding JSON and refuses a bare object; the maybe form
    // takes the object as well.
    EXPECT_THROW(read(R"({"a":1})", stringified_json::deserialize), json::DecodeError);
    EXPECT_EQ(read(R"({"a":1})", stringified_json::deserialize_maybe_stringified), obj(R"({"a":1})"));

    // The callback turns a lone string into one part; a list is read part by part, and null gives
    // no parts.
    auto texts = [](const char* text) {
        std::vector<ToolResultContent> parts;
        json::TextReader r(text);
        r.run([&] { string_or_vec(r, parts, [](std::string s) { return ToolResultContent::text(std::move(s)); }); });
        return parts;
    };
    // An empty string is still one text part, not an empty list.
    EXPECT_EQ(texts(R"("")"), std::vector<ToolResultContent>{ToolResultContent::text("")});
    EXPECT_TRUE(texts("null").empty());
    EXPECT_EQ(texts(R"([{"type":"text","text":"a"}])").size(), 1u);
    EXPECT_THROW(texts("5"), json::DecodeError);

    std::optional<std::string> s;
    json::TextReader r(R"({"a":1})");
    // A value that is not a string is stored as its JSON text.
    r.run([&] { deserialize_json_string_or_value(r, s); });
    EXPECT_EQ(s, R"({"a":1})");
}

// A lone text renders bare and a lone JSON value renders as that value. No parts, several parts or
// a lone image render as a list of tagged parts, so empty output is "[]" and not "".
TEST(ToolOutputs, render_and_errors) {
    EXPECT_EQ(ToolOutput::text("").render(), "");
    EXPECT_EQ(ToolOutput{}.render(), "[]");
    EXPECT_EQ(ToolOutput::json(Value(5)).render(), "5");
    EXPECT_EQ(ToolOutput::json(Value("a")).render(), "\"a\"");
    EXPECT_EQ((ToolOutput{{ToolResultContent::text("a"), ToolResultContent::text("b")}}).render(),
              R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
    EXPECT_EQ(ToolOutput::one(Image{DocumentSourceKind::url("u")}).render(),
              R"([{"type":"image","data":{"type":"url","value":"u"}}])");
    // The two conversions differ for strings: the first makes text that renders as ok, the second
    // keeps JSON that renders with quotes.
    EXPECT_EQ(record_value_output(Value("ok")), ToolOutput::text("ok"));
    EXPECT_EQ(into_tool_output(Value("ok")), ToolOutput::json(Value("ok")));

    EXPECT_EQ(ToolExecutionError(ToolErrorKind::Timeout, "t").retryable(), Retryable::Yes);
    // Unknown is an answer of its own, so callers must not treat retryable() as a plain yes or no.
    EXPECT_EQ(ToolExecutionError(ToolErrorKind::Other, "t").retryable(), Retryable::Unknown);
    EXPECT_EQ(ToolExecutionError(ToolErrorKind::InvalidArgs, "t").retryable(), Retryable::No);
    // The cause's text stays in what() and the same pointer in source(), but the model is told a
    // fixed sentence, so the path in the cause does not reach it.
    auto cause = std::make_shared<const Error>("open /var/lib/secret failed");
    auto e = ToolExecutionError::from_error(cause);
    EXPECT_STREQ(e.what(), "open /var/lib/secret failed");
    EXPECT_EQ(e.model_feedback(), ToolOutput::text("the tool failed"));
    EXPECT_EQ(e.source(), cause);
    // The last feedback set wins. Redacting then swaps it for the fixed sentence of the error's
    // kind and leaves what() with its detail.
    auto f = ToolExecutionError::not_found("no row 7 in /db").with_model_feedback("a").with_model_feedback("b");
    EXPECT_EQ(f.model_feedback(), ToolOutput::text("b"));
    f = std::move(f).redact_model_feedback();
    EXPECT_EQ(f.model_feedback(), ToolOutput::text("the requested tool or resource was not found"));
    EXPECT_STREQ(f.what(), "no row 7 in /db");
    EXPECT_EQ(name(ToolErrorKind::PermissionDenied), "permission_denied");
}

}  // namespace
}  // namespace velmora::kiln_core
